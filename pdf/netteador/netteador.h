// The subtotal rewriter: a stored result file given its items' subtotals before its PDF is made.

#pragma once

#include "common/json.h"
#include "pdf/netteador/decimal.h"

#include <filesystem>
#include <string>

namespace pdf::netteador {

// Gives every object in Request.FeCAEReq.FeDetReq.Items a member "Subtotal" (its IVA plus
// its Importe, added as exact decimals and stored as the nearest double; where an earlier
// "Subtotal" stood, else last) and FeDetReq a member "Subsubtotal" (the exact sum of those
// subtotals, right after "ImpTotal", else last; any earlier one is removed first). The whole
// document is then written back in the indented layout (4 blanks), owner-only, through a
// temporary file and a rename, so a crash never leaves the result file cut short.
//
// A file that is not UTF-8 is read as the upload reads it (common::text::repair_encoding with
// `fallback_encoding`, Windows-1252 by default), so what is stored is what is uploaded: a
// Windows-1252 "\x80" is written back as "€", not as the control character U+0080.
//
// Returns the number of items updated. Returns 0 and leaves the file untouched when the text
// is not JSON (a byte order mark included), when anything on that path is not an object, when
// Items is not an array, or when Items holds no object. A second call writes the same bytes.
// Throws common::Error when the file cannot be read or written, when it is not UTF-8 and the
// fallback encoding does not exist, or when a subtotal lies beyond the range of a double.
int process_file(const std::filesystem::path& path, const std::string& fallback_encoding);

// The amount of one JSON value: null -> 0; an integer exactly, with all its digits; a double
// as the shortest text that reads back as it (0.1 -> exactly 0.1); a text trimmed of white
// space with every "," read as "." ("21,5" -> 21.5, " 100 " -> 100, "" -> 0, "1.234,56" -> 0,
// "abc" -> 0); true, false, objects and arrays -> 0.
Decimal to_decimal(const common::json::Value& value);

// The file's text as UTF-8: strictly valid UTF-8 as it stands (a byte order mark stays),
// anything else decoded with `fallback_encoding` ("cp1252": 0xF1 -> "ñ", 0x80 -> "€").
std::string _read_json_text(const std::filesystem::path& path,
                            const std::string& fallback_encoding);

} // namespace pdf::netteador
