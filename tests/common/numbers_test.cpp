// Tests of the number rules of common/numbers.

#include "common/json.h"
#include "common/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace numbers = common::numbers;

// Checks the number rules against tables of exact inputs and results: rounding to two decimals,
// two-decimal text, equality to the cent, shortest text and strict parsing. The tests share no
// state, so they can run in any order. The tables lean on how a double stores a decimal, so a row
// that looks odd on paper is usually right for the stored binary value.
TEST(Round2, CorrectlyRoundedTiesToEven) {
    // 2.675 is stored slightly below its decimal text, so it rounds to 2.67; multiplying by 100
    // first would give exactly 267.5 and end at 2.68. Real ties such as 0.125 and 0.375 go to the
    // even digit, 0.12 and 0.38.
    const std::pair<double, double> cases[] = {
        {2.675, 2.67}, {0.125, 0.12}, {2.625, 2.62},   {-2.675, -2.67},
        {0.375, 0.38}, {1.005, 1.0},  {2.5, 2.5},      {12.5 * 0.21, 2.62},
        {2.635, 2.63}, {10.0, 10.0},  {-0.125, -0.12}, {1234.565, 1234.57},
        {0.005, 0.01}, {0.015, 0.01}, {1e20, 1e20},    {99.995, 100.0},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(numbers::round2(in), out) << in;
    }
    EXPECT_TRUE(std::isinf(numbers::round2(std::numeric_limits<double>::infinity())));
}

TEST(Round2, NumberKeepsItsKind) {
    numbers::Number zero;
    EXPECT_TRUE(numbers::round2(zero).is_integer());
    numbers::Number n;
    n += 2.675;
    numbers::Number r = numbers::round2(n);
    EXPECT_FALSE(r.is_integer());
    EXPECT_EQ(r.as_double(), 2.67);
    EXPECT_EQ(common::json::write_compact(common::json::to_json(zero)), "0");
    numbers::Number added;
    // Adding a double turns the number into a floating one even though its value stays zero, so
    // JSON shows "0.0" instead of "0". The kind cannot be worked out from the value.
    added += 0.0;
    EXPECT_EQ(common::json::write_compact(common::json::to_json(added)), "0.0");
}

TEST(Fixed2, TwoDecimals) {
    const std::pair<double, const char*> cases[] = {
        {2.675, "2.67"}, {3.0, "3.00"},       {0.125, "0.12"}, {-1.5, "-1.50"},
        {0.0, "0.00"},   {1234.5, "1234.50"}, {0.375, "0.38"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(numbers::fixed2(in), out) << in;
    }
}

TEST(SameAmount, EqualToTheCent) {
    struct Case {
        double a, b;
        bool same;
    };
    // The limit lies between 0.004 and 0.006 of difference, and the sign counts.
    const Case cases[] = {
        {132.05, 132.05, true},        {0.1 + 0.2, 0.3, true},  // binary error of adding cents
        {110.0 + 22.05, 132.05, true}, {132.06, 132.05, false}, // one cent is a different amount
        {132.04, 132.05, false},       {100.0, 100.004, true},  {100.0, 100.006, false},
        {-21.0, 21.0, false},          {0.0, -0.0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::numbers::same_amount(c.a, c.b), c.same) << c.a << " " << c.b;
        // Swapped arguments must give the same answer.
        EXPECT_EQ(common::numbers::same_amount(c.b, c.a), c.same) << c.b << " " << c.a;
    }
}

TEST(Shortest, ReprLayout) {
    // The exponent form starts below 0.0001 and at 1e16. 12345678901234567 has no double of its
    // own, so its neighbour ending in 8 is printed.
    const std::pair<double, const char*> cases[] = {
        {21.0, "21.0"},
        {0.1, "0.1"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {123456789.123, "123456789.123"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {5e-324, "5e-324"},
        {1e100, "1e+100"},
        {1234567890123456.0, "1234567890123456.0"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {-3.25, "-3.25"},
        {100.0, "100.0"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(numbers::shortest(in), out) << out;
    }
}

TEST(ParseDecimal, AcceptedTexts) {
    const std::pair<const char*, double> cases[] = {
        {"1234.56", 1234.56}, {"1.234", 1.234}, {"-2.5", -2.5},   {" 3 ", 3.0},    {"\t7\n", 7.0},
        {"+4", 4.0},          {".5", 0.5},      {"5.", 5.0},      {"1e3", 1000.0}, {"1E-2", 0.01},
        {"-0", -0.0},         {"007", 7.0},     {"2.675", 2.675}, {"1e-400", 0.0},
    };
    for (const auto& [in, out] : cases) {
        auto parsed = numbers::parse_decimal(in);
        // The assertion stops the test here, because the next line dereferences the optional.
        ASSERT_TRUE(parsed.has_value()) << in;
        EXPECT_EQ(*parsed, out) << in;
    }
    // The table cannot prove the sign, since -0.0 == 0.0 holds.
    EXPECT_TRUE(std::signbit(*numbers::parse_decimal("-0")));
}

TEST(ParseDecimal, RefusedTexts) {
    // Overflow (1e400) is refused, while underflow (1e-400) is accepted above as 0.0.
    const char* cases[] = {"",      "   ",   "1.234,56", "1,5",   "inf", "nan",     "-inf",
                           "1_000", "0x10",  "1e",       "e5",    ".",   "-",       "+-1",
                           "1.2.3", "1e400", "12abc",    "1 000", "--1", "Infinity"};
    for (const char* in : cases) {
        EXPECT_FALSE(numbers::parse_decimal(in).has_value()) << in;
    }
}

// Number cells of an invoice sheet: every "," becomes "." before reading.
TEST(ParseDecimal, InvoiceNumberCells) {
    auto cell = [](std::string text) {
        for (char& c : text) {
            if (c == ',') {
                c = '.';
            }
        }
        return numbers::parse_decimal(text);
    };
    EXPECT_EQ(cell("1234,56"), 1234.56);
    EXPECT_EQ(cell("1.234"), 1.234);
    EXPECT_EQ(cell("-2,5"), -2.5);
    EXPECT_EQ(cell(" 3 "), 3.0);
    // The replacement gives "1.234.56", whose two points are refused, so a thousands separator is
    // not dropped silently.
    EXPECT_FALSE(cell("1.234,56").has_value());
    EXPECT_FALSE(cell("").has_value());
}
