// The exact decimal arithmetic declared in pdf/netteador/decimal.h.

#include "pdf/netteador/decimal.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace pdf::netteador {
namespace {

constexpr long long kMaxExponent = 1'000'000'000'000LL;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Position of the most significant digit: 123e2 -> 4.
long long adjusted(const std::string& digits, long long exponent) {
    return exponent + static_cast<long long>(digits.size()) - 1;
}

// `digits` followed by `zeros` zeros.
std::string shifted(const std::string& digits, long long zeros) {
    std::string out = digits;
    out.append(static_cast<std::size_t>(zeros), '0');
    return out;
}

// Compares two coefficients of equal length.
int compare_digits(const std::string& a, const std::string& b) {
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// a + b for coefficients of equal length; may grow by one digit.
std::string add_digits(const std::string& a, const std::string& b) {
    std::string out(a.size() + 1, '0');
    int carry = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
        int sum = (a[i] - '0') + (b[i] - '0') + carry;
        out[i + 1] = static_cast<char>('0' + sum % 10);
        carry = sum / 10;
    }
    out[0] = static_cast<char>('0' + carry);
    return out;
}

// a - b for coefficients of equal length with a >= b.
std::string subtract_digits(const std::string& a, const std::string& b) {
    std::string out(a.size(), '0');
    int borrow = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
        int diff = (a[i] - '0') - (b[i] - '0') - borrow;
        borrow = diff < 0 ? 1 : 0;
        out[i] = static_cast<char>('0' + diff + 10 * borrow);
    }
    return out;
}

} // namespace

Decimal::Decimal(bool negative, std::string digits, long long exponent)
    : negative_(negative), digits_(std::move(digits)), exponent_(exponent) {
    normalize();
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::string digits;
    long long fraction_digits = 0;
    bool seen_point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (is_digit(c)) {
            digits.push_back(c);
            fraction_digits += seen_point ? 1 : 0;
        } else if (c == '.' && !seen_point) {
            seen_point = true;
        } else {
            break;
        }
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exponent_negative = text[i] == '-';
            ++i;
        }
        if (i >= text.size()) {
            return std::nullopt;
        }
        for (; i < text.size() && is_digit(text[i]); ++i) {
            exponent = exponent * 10 + (text[i] - '0');
            if (exponent > kMaxExponent) {
                return std::nullopt;
            }
        }
        exponent = exponent_negative ? -exponent : exponent;
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    Decimal out;
    out.negative_ = negative;
    auto first = digits.find_first_not_of('0');
    out.digits_ = first == std::string::npos ? std::string() : digits.substr(first);
    out.exponent_ = exponent - fraction_digits;
    return out;
}

void Decimal::normalize() {
    auto first = digits_.find_first_not_of('0');
    if (first == std::string::npos) {
        digits_.clear();
        return;
    }
    digits_.erase(0, first);
    if (digits_.size() <= kPrecision) {
        return;
    }
    char round_digit = digits_[kPrecision];
    bool sticky = digits_.find_first_not_of('0', kPrecision + 1) != std::string::npos;
    exponent_ += static_cast<long long>(digits_.size() - kPrecision);
    digits_.resize(kPrecision);
    bool odd = (digits_.back() - '0') % 2 == 1;
    bool up = round_digit > '5' || (round_digit == '5' && (sticky || odd));
    if (!up) {
        return;
    }
    std::size_t i = digits_.size();
    while (i-- > 0) {
        if (digits_[i] == '9') {
            digits_[i] = '0';
        } else {
            ++digits_[i];
            return;
        }
    }
    // 999...9 + 1: one more digit, which is a zero to drop.
    digits_.insert(digits_.begin(), '1');
    digits_.pop_back();
    ++exponent_;
}

Decimal operator+(const Decimal& a, const Decimal& b) {
    if (a.is_zero() && b.is_zero()) {
        Decimal zero;
        zero.negative_ = a.negative_ && b.negative_;
        return zero;
    }
    if (a.is_zero()) {
        return Decimal(b.negative_, b.digits_, b.exponent_);
    }
    if (b.is_zero()) {
        return Decimal(a.negative_, a.digits_, a.exponent_);
    }
    bool a_is_high = adjusted(a.digits_, a.exponent_) >= adjusted(b.digits_, b.exponent_);
    const Decimal& high = a_is_high ? a : b;
    Decimal low = a_is_high ? b : a;
    // An operand lying wholly below 10^p, with p at most the high operand's exponent and 30
    // places below its first digit, only decides the rounding: any value of the same sign
    // below 10^p gives the same rounded sum. So a tiny one stands in for it, and aligning the
    // two never spells out a huge gap of zeros.
    long long high_adjusted = adjusted(high.digits_, high.exponent_);
    long long p = std::min(high.exponent_, high_adjusted - 30);
    if (adjusted(low.digits_, low.exponent_) < p) {
        low.digits_.assign(1, '1');
        low.exponent_ = p - 1;
    }
    long long exponent = std::min(high.exponent_, low.exponent_);
    std::string x = shifted(high.digits_, high.exponent_ - exponent);
    std::string y = shifted(low.digits_, low.exponent_ - exponent);
    std::size_t width = std::max(x.size(), y.size());
    x.insert(0, width - x.size(), '0');
    y.insert(0, width - y.size(), '0');
    if (high.negative_ == low.negative_) {
        return Decimal(high.negative_, add_digits(x, y), exponent);
    }
    int order = compare_digits(x, y);
    if (order == 0) {
        return Decimal(); // an exact zero is positive
    }
    if (order > 0) {
        return Decimal(high.negative_, subtract_digits(x, y), exponent);
    }
    return Decimal(low.negative_, subtract_digits(y, x), exponent);
}

std::string Decimal::to_text() const {
    std::string out = negative_ ? "-" : "";
    out += digits_.empty() ? "0" : digits_;
    out += 'e';
    out += std::to_string(digits_.empty() ? 0 : exponent_);
    return out;
}

double Decimal::to_double() const {
    // strtod rounds correctly, ties to even; the text has no decimal point, so the locale
    // plays no part.
    std::string text = to_text();
    return std::strtod(text.c_str(), nullptr);
}

} // namespace pdf::netteador
