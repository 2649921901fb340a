// Text helpers: UTF-8 decoding, white space, byte order mark, line ends, widths, Base64 and
// encodings.

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Length of the strict UTF-8 sequence that begins at s[pos]: 1 to 4, 0 when the bytes there
// are not one ("\xC3\xA9" -> 2, "\xC0\xAF" (overlong) -> 0, a cut sequence -> 0).
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos);

// Decodes the code point at s[pos] and moves pos past it; nullopt (pos unchanged) when the
// bytes there are not strict UTF-8.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos);

// At most `max_chars` code points of `text` for quoting in a message, "..." appended when
// something was left out; never cuts a UTF-8 sequence. ("abcdef", 3) -> "abc...".
std::string excerpt(std::string_view text, std::size_t max_chars = 200);

// The UTF-8 byte order mark, U+FEFF, as Windows programs put it at the start of a text.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The text without a leading byte order mark: "\xEF\xBB\xBFID|Neto" -> "ID|Neto".
std::string_view strip_bom(std::string_view text);

// Every line end ("\r\n" or a lone "\r") as "\n", as a text-mode read gives it:
// "a\r\nb\rc" -> "a\nb\nc".
std::string normalize_line_ends(std::string_view text);

// Blanks as str.strip() sees them in ASCII: space, \t, \n, \v, \f, \r.
bool is_space(char c);
// True when `text` is not empty and holds only the ASCII digits 0-9.
bool all_digits(std::string_view text);
std::string_view trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);

// {"1", "2", "7"} -> "1, 2, 7" (the form IDs take in a notice).
std::string join_list(const std::vector<std::string>& items);

// Trims Unicode white space at both ends: the ASCII blanks above, U+001C..U+001F, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::string_view trim_unicode(std::string_view s);

// Appends the UTF-8 form of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Standard Base64 (RFC 4648, "+" and "/", "=" padding, one line).
std::string base64_encode(std::string_view bytes);

// The number of characters of a UTF-8 text, counted by lead bytes (every byte that is not a
// continuation byte): "Peña" -> 4. The width a text takes in a console or a table column.
std::size_t code_points(std::string_view text);

// Encodings. The program writes only UTF-8; these read texts that came from elsewhere.

// Latin-1 (ISO 8859-1) as UTF-8: every byte is the character with the same code, so this
// cannot fail ("\xF1" -> "ñ", "\x93" -> U+0093).
std::string latin1_to_utf8(std::string_view bytes);

// A text of unknown encoding, such as a server's message, as UTF-8: every strict UTF-8
// sequence stays as it is and every other byte is read as Latin-1. Valid UTF-8 comes back
// unchanged, a Latin-1 text as latin1_to_utf8 gives it (unless two of its bytes happen to
// form a UTF-8 sequence), and a mix of both keeps its UTF-8 part:
// "Luc\xC3\xADa \xFF" -> "Lucía ÿ".
std::string utf8_else_latin1(std::string_view bytes);

// The length of the head of `bytes` that does not end inside a UTF-8 sequence: when the last
// bytes begin a strict sequence whose last bytes are missing (a text cut at a byte count),
// they are left out. "Luc\xC3" -> 3, "Luc\xC3\xAD" -> 5, "\xE2\x82" -> 0, "ab\xFF" -> 3
// (0xFF begins no sequence).
std::size_t utf8_whole_length(std::string_view bytes);

// `bytes` decoded with the encoding named `encoding` and written as UTF-8; a byte or sequence
// that the encoding does not define becomes U+FFFD ("\xEF\xBF\xBD") and decoding goes on.
// Names are the platform's (iconv) ones, plus the usual spellings with "_" or "-" ("cp1252",
// "windows-1252", "latin-1", "latin_1", "iso-8859-15", "utf_8"). Throws common::Error
// naming the encoding when there is no such encoding (an empty name included).
//   to_utf8("a\xF1\x81", "cp1252") -> "a\xC3\xB1\xEF\xBF\xBD"
std::string to_utf8(std::string_view bytes, const std::string& encoding);

// The one rule for the bytes of a result file, for everything that reads one to rewrite or
// upload it: strictly valid UTF-8 stays byte for byte (a byte order mark too); anything else
// is decoded with `fallback_encoding` (JSON_FILE_FALLBACK_ENCODING) as to_utf8 does.
std::string repair_encoding(std::string bytes, const std::string& fallback_encoding);

} // namespace common::text
