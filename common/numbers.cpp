#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <string>

namespace common::numbers {

namespace {

// Fixed text with two decimals. std::to_chars is exact: it rounds the double's exact binary
// value, and an exact tie (0.125, 2.625) goes to the even digit.
std::string to_fixed2(double value) {
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
    if (ec != std::errc()) {
        return std::to_string(value);
    }
    return std::string(buf, ptr);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

double round2(double value) {
    if (!std::isfinite(value)) {
        return value;
    }
    std::string text = to_fixed2(value);
    double result = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), result);
    return result;
}

std::string fixed2(double value) {
    return to_fixed2(value);
}

// Lays out the shortest round-trip digits the way Python's repr does:
// 21.0, 0.1, 1e-05, 0.0001, 1e+16, 1.5e+300, 123456789.123, -0.0, 5e-324.
std::string shortest(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(ptr - buf));
    std::string out;
    if (!sci.empty() && sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // sci is "d[.ddd]e[+-]xx".
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text[0] == '+') {
        exp_text.remove_prefix(1);
    }
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const int n = static_cast<int>(digits.size());

    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) {
            out += '0';
        }
        out += std::to_string(magnitude);
        return out;
    }
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return out;
    }
    // exponent + 1 digits before the point.
    const int before = exponent + 1;
    if (n <= before) {
        out += digits;
        out.append(static_cast<std::size_t>(before - n), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(before));
        out += '.';
        out.append(digits, static_cast<std::size_t>(before), std::string::npos);
    }
    return out;
}

// Accepts what Python's float() accepts for plain decimals, ".5" and "5." included; refuses
// "inf", "nan", digit-group underscores, hex and anything that overflows to infinity.
std::optional<double> parse_decimal(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t body = i;
    std::size_t int_digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        ++i;
        ++int_digits;
    }
    std::size_t frac_digits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
            ++frac_digits;
        }
    }
    if (int_digits + frac_digits == 0) {
        return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        std::size_t exp_digits = 0;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0) {
            return std::nullopt;
        }
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    std::string_view number = text.substr(body);
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                     std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Either an overflow (refused) or an underflow (zero). Tell them apart by the
        // magnitude's decimal exponent: the position of the first non-zero digit plus the
        // written exponent.
        long long lead = 0;
        bool seen_point = false;
        bool found = false;
        std::size_t k = 0;
        for (; k < number.size() && number[k] != 'e' && number[k] != 'E'; ++k) {
            char c = number[k];
            if (c == '.') {
                seen_point = true;
                continue;
            }
            if (c != '0' && !found) {
                found = true;
            }
            if (!found && seen_point) {
                --lead;
            } else if (found && !seen_point) {
                ++lead;
            }
        }
        long long written = 0;
        if (k < number.size()) {
            std::string_view e = number.substr(k + 1);
            bool e_negative = !e.empty() && e[0] == '-';
            if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
                e.remove_prefix(1);
            }
            for (char c : e) {
                if (written < 1'000'000'000) {
                    written = written * 10 + (c - '0');
                }
            }
            if (e_negative) {
                written = -written;
            }
        }
        if (!found || lead + written < 0) {
            return negative ? -0.0 : 0.0;
        }
        return std::nullopt;
    }
    if (ec != std::errc() || ptr != number.data() + number.size() || std::isinf(value)) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

} // namespace common::numbers
