// Number rules shared by the program: rounding to cents, number texts, strict parsing, amount
// comparison and Number.

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::numbers {

// Rounds to two decimals as a correctly rounded decimal conversion of the exact double,
// ties to even: 2.675 -> 2.67 (its double lies below 2.675), 0.125 -> 0.12, 2.625 -> 2.62.
double round2(double value);

// The shortest text that reads back to the same double, with ".0" on whole values and the
// exponent form below 1e-4 and from 1e16 on: 21.0, 0.1, 1e-05, 0.0001, 1e+16, 1.5e+300, -0.0.
std::string shortest(double value);

// Fixed text with two decimals, correctly rounded: 2.675 -> "2.67", 3 -> "3.00".
std::string fixed2(double value);

// The invoicing service's rule for two amounts that must agree (ImpTotal and the sum of
// ImpTotConc, ImpNeto, ImpOpEx, ImpTrib and ImpIVA; ImpIVA and the sum of the Iva list): equal
// to the cent. They may differ by less than half a cent, the binary error of adding amounts
// in cents; a gap of 0.01 is a mismatch. The sheet check and the simulator both use this.
bool same_amount(double a, double b);

// Strict decimal text to double: optional blanks around, optional sign, digits with an
// optional fraction after "." (".5" and "5." are accepted), optional exponent. nullopt for
// anything else (empty text, thousands marks, "inf", "nan", "1_000", hex, and a magnitude that
// overflows to infinity); a magnitude below the smallest double reads as 0.
std::optional<double> parse_decimal(std::string_view text);

// A number that remembers its kind: it starts as an integer and becomes a double at its
// first addition. Totals of an invoice are Numbers so that a total nothing was added to is
// written as the integer 0.
class Number {
public:
    Number() = default;
    static Number integer(long long value) { return Number(true, value, 0.0); }
    static Number real(double value) { return Number(false, 0, value); }

    bool is_integer() const { return is_integer_; }
    double as_double() const { return is_integer_ ? static_cast<double>(int_) : real_; }

    // Adding anything makes it a double.
    Number& operator+=(double rhs) {
        real_ = as_double() + rhs;
        is_integer_ = false;
        return *this;
    }

    // The integer value; meaningful only while is_integer().
    long long integer_value() const { return int_; }

private:
    Number(bool is_int, long long i, double d) : is_integer_(is_int), int_(i), real_(d) {}
    bool is_integer_ = true;
    long long int_ = 0;
    double real_ = 0.0;
};

// round2 that keeps an integer an integer.
inline Number round2(Number n) {
    return n.is_integer() ? n : Number::real(round2(n.as_double()));
}

} // namespace common::numbers
