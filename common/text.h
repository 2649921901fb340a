#pragma once

#include <string>
#include <string_view>

namespace common::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Blanks as str.strip() sees them in ASCII: space, \t, \n, \v, \f, \r.
bool is_space(char c);
std::string_view trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);

// Trims Unicode white space at both ends: the ASCII blanks above, U+001C..U+001F, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::string_view trim_unicode(std::string_view s);

// Appends the UTF-8 form of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Standard Base64 (RFC 4648, "+" and "/", "=" padding, one line).
std::string base64_encode(std::string_view bytes);

} // namespace common::text
