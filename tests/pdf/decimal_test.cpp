// Tests of the subtotal rewriter's exact decimal.

#include "pdf/netteador/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using pdf::netteador::Decimal;

// Checks pdf::netteador::Decimal by parsing texts, adding the values and converting them to
// double. Results are compared through to_text, which prints a whole coefficient, "e" and an
// exponent, so a test sees how a value is held and not just its size. The helper turns a refused
// text into a failed check and goes on with a default Decimal, so one bad row does not end the
// test.
Decimal dec(const std::string& text) {
    std::optional<Decimal> d = Decimal::parse(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d.value_or(Decimal());
}

// Trailing zeros survive in the coefficient ("-12.50" gives -1250e-2), leading zeros go, and zero
// keeps its sign. The last row has 35 digits: parsing does not round, while a sum does.
TEST(Decimal, ParseKeepsEveryDigit) {
    struct Case {
        const char* text;
        const char* exact;
    } cases[] = {
        {"0.1", "1e-1"},
        {"-12.50", "-1250e-2"},
        {".5", "5e-1"},
        {"5.", "5e0"},
        {"+3E+2", "3e2"},
        {"1e-05", "1e-5"},
        {"007", "7e0"},
        {"-0", "-0e0"},
        {"0.000", "0e0"},
        {"12345678901234567890123456789012345", "12345678901234567890123456789012345e0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dec(c.text).to_text(), c.exact) << c.text;
    }
}

TEST(Decimal, ParseRefusesWhatIsNotADecimalNumber) {
    for (const char* text :
         {"", " 1", "1 ", "1,5", "1.2.3", "inf", "-Infinity", "nan", "1_000", "1e", "e5", "1e+",
          ".", "+", "-", "0x10", "\xEF\xBC\x91", "1e1000000000001", "1.234,56"}) {
        EXPECT_FALSE(Decimal::parse(text).has_value()) << text;
    }
}

// The result takes the smaller exponent of the two operands while it fits in 28 digits: 21.0 +
// 100.0 gives 1210e-1, not 121e0. Rows that add "0" show that the sum itself rounds an operand
// that is too long.
TEST(Decimal, SumsRoundTo28DigitsTiesToEven) {
    struct Case {
        const char* a;
        const char* b;
        const char* sum;
    } cases[] = {
        {"0.1", "0.2", "3e-1"},
        {"21.0", "100.0", "1210e-1"},
        {"10000000000000000000000000000000000000000", "1", "1000000000000000000000000000e13"},
        {"9999999999999999999999999999", "1", "1000000000000000000000000000e1"},
        // The 29th digit is a 5 with nothing after it: the even neighbour wins.
        {"10000000000000000000000000005", "0", "1000000000000000000000000000e1"},
        {"10000000000000000000000000015", "0", "1000000000000000000000000002e1"},
        // Anything after the 5 rounds up.
        {"10000000000000000000000000005000001", "0", "1000000000000000000000000001e7"},
        // Operands far apart: the small one only decides the rounding.
        {"1e100", "1e-100", "1000000000000000000000000000e73"},
        {"1e100", "-1e-100", "1000000000000000000000000000e73"},
        {"1e-100", "1e100", "1000000000000000000000000000e73"},
        {"1e28", "-1e-100", "1000000000000000000000000000e1"},
        {"1e27", "5e-1", "1000000000000000000000000000e0"},
        {"1000000000000000000000000001", "5e-1", "1000000000000000000000000002e0"},
        {"1e27", "-5e-1", "9999999999999999999999999995e-1"},
        {"5", "-5", "0e0"},
        {"-5", "2", "-3e0"},
        {"2", "-5", "-3e0"},
        {"-0", "-0", "-0e0"},
        {"-0", "0", "0e0"},
        {"0", "-7.5", "-75e-1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((dec(c.a) + dec(c.b)).to_text(), c.sum) << c.a << " + " << c.b;
    }
}

TEST(Decimal, ConvertsToTheNearestDouble) {
    EXPECT_EQ(dec("0.3").to_double(), 0.3);
    EXPECT_EQ((dec("0.1") + dec("0.2")).to_double(), 0.3);
    EXPECT_NE(0.1 + 0.2, 0.3); // what the doubles alone would give
    EXPECT_EQ(dec("12345678901234567890.5").to_double(), 12345678901234567890.5);
    // Halfway between 1 and the next double: ties to even.
    EXPECT_EQ(dec("1.00000000000000011102230246251565404236316680908203125").to_double(), 1.0);
    // The last digit is 6 instead of 5, just past the halfway point, so a conversion that dropped
    // the tail of the digits would wrongly give 1.0.
    EXPECT_EQ(dec("1.00000000000000011102230246251565404236316680908203126").to_double(),
              std::nextafter(1.0, 2.0));
    // Comparing with -0.0 would also accept +0.0, so the sign bit is read instead.
    EXPECT_TRUE(std::signbit(dec("-0").to_double()));
    EXPECT_EQ(dec("1e400").to_double(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(dec("1e-400").to_double(), 0.0);
}

} // namespace
