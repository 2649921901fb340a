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

// Appends the UTF-8 form of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Standard Base64 (RFC 4648, "+" and "/", "=" padding, one line).
std::string base64_encode(std::string_view bytes);

} // namespace common::text
