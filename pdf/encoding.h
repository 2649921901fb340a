#pragma once

#include <string>
#include <string_view>

namespace pdf {

// `bytes` decoded with the encoding named `encoding` and written as UTF-8; a byte or sequence
// that the encoding does not define becomes U+FFFD ("\xEF\xBF\xBD") and decoding goes on.
// Names are the platform's (iconv) ones, plus the usual spellings with "_" or "-" ("cp1252",
// "windows-1252", "latin-1", "latin_1", "iso-8859-15", "utf_8"). Throws common::Error naming
// the encoding when there is no such encoding (an empty name included).
//   to_utf8("a\xF1\x81", "cp1252") -> "a\xC3\xB1\xEF\xBF\xBD"
std::string to_utf8(std::string_view bytes, const std::string& encoding);

// The encoding repair of a result file: strictly valid UTF-8 stays byte for byte (a byte
// order mark too); anything else is decoded with `fallback_encoding` as to_utf8 does.
std::string repair_encoding(std::string bytes, const std::string& fallback_encoding);

} // namespace pdf
