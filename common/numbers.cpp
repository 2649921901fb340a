// The number rules declared in common/numbers.h.

#include "common/numbers.h"

#include "common/text.h"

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

bool same_amount(double a, double b) {
    return std::abs(a - b) < 0.005;
}

std::string fixed2(double value) {
    return to_fixed2(value);
}

// Lays out the shortest round-trip digits: fixed from 1e-4 up to 1e16, exponent form outside:
// 21.0, 0.1, 1e-05, 0.0001, 1e+16, 1.5e+300, 123456789.123, -0.0, 5e-324.
std::string shortest(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char sci[64];
    char* sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    // sci is "[-]d[.ddd]e[+-]xx": collect the digits and the exponent.
    char out[64];
    std::size_t n_out = 0;
    const char* p = sci;
    if (*p == '-') {
        out[n_out++] = '-';
        ++p;
    }
    // to_chars always writes at least one digit; the array starts zeroed because the analyzer
    // cannot know that and would see digits[0] read uninitialised.
    char digits[32] = {};
    int n = 0;
    for (; p < sci_end && *p != 'e'; ++p) {
        if (*p != '.') {
            digits[n++] = *p;
        }
    }
    ++p; // 'e'
    const bool negative_exponent = *p == '-';
    ++p; // sign
    int exponent = 0;
    std::from_chars(p, sci_end, exponent);
    if (negative_exponent) {
        exponent = -exponent;
    }
    auto put = [&](const char* from, int count) {
        for (int i = 0; i < count; ++i) {
            out[n_out++] = from[i];
        }
    };
    auto put_zeros = [&](int count) {
        for (int i = 0; i < count; ++i) {
            out[n_out++] = '0';
        }
    };

    if (exponent < -4 || exponent >= 16) {
        out[n_out++] = digits[0];
        if (n > 1) {
            out[n_out++] = '.';
            put(digits + 1, n - 1);
        }
        out[n_out++] = 'e';
        out[n_out++] = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) {
            out[n_out++] = '0';
        }
        n_out = static_cast<std::size_t>(
            std::to_chars(out + n_out, out + sizeof out, magnitude).ptr - out);
    } else if (exponent < 0) {
        put("0.", 2);
        put_zeros(-exponent - 1);
        put(digits, n);
    } else {
        // exponent + 1 digits before the point.
        const int before = exponent + 1;
        if (n <= before) {
            put(digits, n);
            put_zeros(before - n);
            put(".0", 2);
        } else {
            put(digits, before);
            out[n_out++] = '.';
            put(digits + before, n - before);
        }
    }
    return std::string(out, n_out);
}

// Accepts plain decimals, ".5" and "5." included (as most float readers do); refuses
// "inf", "nan", digit-group underscores, hex and anything that overflows to infinity.
std::optional<double> parse_decimal(std::string_view text) {
    text = common::text::trim(text);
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
