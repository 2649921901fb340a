// An exact decimal number for the subtotal rewriter's sums.

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pdf::netteador {

// An exact decimal number: sign, coefficient digits and a power of ten. Reading a text keeps
// every digit; each addition rounds its result to 28 significant digits, ties to even. The
// precision and the rounding are fixed, so no thread can change them for another.
//
//   parse("0.1") + parse("0.2")          -> 0.3 exactly (the doubles would give
//   0.30000000000000004) parse("12345678901234567890")        -> all 20 digits parse("1" + 40
//   zeros) + parse("1")   -> 1.000000000000000000000000000E+40 (28 digits)
class Decimal {
public:
    static constexpr std::size_t kPrecision = 28;

    Decimal() = default; // 0

    // An optional sign, digits with at most one "." (".5" and "5." count), an optional
    // exponent ("e" or "E", optional sign, digits): "-12.50", "+3E+2", "1e-05". nullopt for
    // anything else: empty text, blanks, "," marks, "inf", "nan", "1_000", digits of other
    // scripts, and an exponent beyond +-10^12.
    static std::optional<Decimal> parse(std::string_view text);

    // Exact sum rounded to kPrecision significant digits, ties to even. A zero sum is
    // negative only when both operands are negative zeros.
    friend Decimal operator+(const Decimal& a, const Decimal& b);
    Decimal& operator+=(const Decimal& other) { return *this = *this + other; }

    // The nearest double, ties to even (beyond the range of a double: an infinity or 0).
    double to_double() const;

    // "[-]DIGITSe[+-]EXPONENT", e.g. "-1250e-2"; "0e0" for zero. Exact.
    std::string to_text() const;

    bool is_zero() const { return digits_.empty(); }
    bool is_negative() const { return negative_; }

private:
    Decimal(bool negative, std::string digits, long long exponent);
    // Drops leading zeros; rounds to kPrecision digits, ties to even.
    void normalize();

    bool negative_ = false;
    std::string digits_;     // coefficient without leading zeros; empty for zero
    long long exponent_ = 0; // value = coefficient * 10^exponent
};

} // namespace pdf::netteador
