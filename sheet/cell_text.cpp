// Cell texts of a workbook: column letters and ranges, numbers, dates and escaped strings as the
// sheet shows them.

#include "common/error.h"
#include "common/setting_keys.h"
#include "common/settings.h"
#include "common/text.h"
#include "sheet/detail/xlsx.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace sheet {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
    // Day 0 moves to 1 March of year 0, so each year counted here ends in February and the leap
    // day comes last, where it shifts no other month.
    z += 719468;
    // Division truncates toward zero, so negative days are pulled down first to get the floor. An
    // era is 400 years, 146097 days, and doe therefore stays within 0 to 146096.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. For doy 31, (5 * 31 + 2) / 153 is 1, April, and the day comes
    // out as 31 - 155 / 5 + 1 = 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next civil year.
    y += m <= 2;
}

// Inverse of civil_from_days, with the same March-based years and 400-year eras. 1 January 1970
// gives era 4 and day 135080 within it, and 4 * 146097 + 135080 - 719468 = 0. The month and day
// are not checked here; format_iso_date checks them before calling.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

constexpr long long kMicrosPerDay = 86'400'000'000LL;

// Expects a count that is not negative. The fraction is written only when there is one, and then
// with six digits: 45000500000 gives "12:30:00.500000".
void append_time(std::string& out, long long micros) {
    char buf[32];
    long long secs = micros / 1'000'000;
    int n = std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", secs / 3600, secs / 60 % 60,
                          secs % 60);
    out.append(buf, static_cast<std::size_t>(n));
    if (long long frac = micros % 1'000'000) {
        n = std::snprintf(buf, sizeof buf, ".%06lld", frac);
        out.append(buf, static_cast<std::size_t>(n));
    }
}

void append_date(std::string& out, long long days_since_1970) {
    long long y;
    unsigned m, d;
    civil_from_days(days_since_1970, y, m, d);
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", y, m, d);
    out.append(buf, static_cast<std::size_t>(n));
}

// Needs exactly `len` digits at `pos`, and a text that is too short fails before any character is
// read. `out` may hold a partial number after a failure, so use it only when the result is true.
bool parse_fixed(std::string_view s, std::size_t pos, std::size_t len, unsigned& out) {
    if (pos + len > s.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

// "HH:MM[:SS[.ffffff]]" at the start of `s`; returns the characters read, 0 when invalid.
std::size_t parse_time(std::string_view s, long long& micros) {
    unsigned h, mi, sec = 0;
    // The first parse_fixed and the size test must come before s[2], which would otherwise read
    // past the end of a short text.
    if (!parse_fixed(s, 0, 2, h) || s.size() < 5 || s[2] != ':' || !parse_fixed(s, 3, 2, mi)) {
        return 0;
    }
    std::size_t pos = 5;
    long long frac = 0;
    if (pos < s.size() && s[pos] == ':') {
        if (!parse_fixed(s, pos + 1, 2, sec)) {
            return 0;
        }
        pos += 3;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
            ++pos;
            std::size_t digits = 0;
            // The first digit after the point is worth 100000 microseconds, so ".5" adds 500000.
            // Digits past the sixth are read but dropped, without rounding.
            long long scale = 100000;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                if (digits < 6) {
                    frac += (s[pos] - '0') * scale;
                    scale /= 10;
                }
                ++digits;
                ++pos;
            }
            if (digits == 0) {
                return 0;
            }
        }
    }
    // "24:00" and a leap second "60" are refused, so the result stays below one day.
    if (h > 23 || mi > 59 || sec > 59) {
        return 0;
    }
    micros = ((h * 60LL + mi) * 60 + sec) * 1'000'000 + frac;
    return pos;
}

// "Z", "+hh:mm", "-hhmm" or nothing at all.
bool valid_zone(std::string_view s) {
    // Checks only the shape of the offset; "+hh" without minutes also passes. The callers do not
    // apply it, so the time is shown as written.
    if (s.empty() || s == "Z") {
        return true;
    }
    unsigned h, m;
    if (s[0] != '+' && s[0] != '-') {
        return false;
    }
    if (s.size() == 6 && s[3] == ':') {
        return parse_fixed(s, 1, 2, h) && parse_fixed(s, 4, 2, m);
    }
    if (s.size() == 5) {
        return parse_fixed(s, 1, 2, h) && parse_fixed(s, 3, 2, m);
    }
    return s.size() == 3 && parse_fixed(s, 1, 2, h);
}

} // namespace

// Reads letters as base 26 with digits 1 to 26: "AB" is 1 * 26 + 2 = 28. An empty text or another
// character gives nullopt, while a column past the limit gives kMaxColumn + 1, so callers can tell
// the two apart.
std::optional<unsigned> column_number(std::string_view letters) {
    if (letters.empty()) {
        return std::nullopt;
    }
    unsigned n = 0;
    for (char c : letters) {
        unsigned v;
        if (c >= 'A' && c <= 'Z') {
            v = static_cast<unsigned>(c - 'A') + 1;
        } else if (c >= 'a' && c <= 'z') {
            v = static_cast<unsigned>(c - 'a') + 1;
        } else {
            return std::nullopt;
        }
        // Once past the limit the number stops growing, so a long run of letters cannot overflow,
        // yet the remaining characters are still checked.
        n = n > kMaxColumn ? kMaxColumn + 1 : n * 26 + v;
    }
    return n > kMaxColumn ? kMaxColumn + 1 : n;
}

// Inverse of column_number. Taking 1 off before each division makes up for the missing zero digit:
// 28 becomes 27, which gives "B" and leaves 1, which gives "A". The number 0 gives an empty text.
std::string column_letters(unsigned number) {
    std::string out;
    while (number > 0) {
        --number;
        out.insert(out.begin(), static_cast<char>('A' + number % 26));
        number /= 26;
    }
    return out;
}

// A missing or blank setting falls back to the default of its key. Either bound may be kMaxColumn
// + 1 when the setting lies beyond the limit; only text that is not letters, or a start after the
// end, throws.
ColumnRange column_range_from_settings() {
    auto read = [](const common::settings::Key& key) {
        std::string value(common::text::trim(common::settings::get(key.name).value_or("")));
        if (value.empty()) {
            value = key.default_value;
        }
        std::optional<unsigned> n = column_number(value);
        if (!n) {
            throw common::Error("el ajuste " + std::string(key.name) +
                                " debe tener solo letras de columna (por ejemplo " +
                                std::string(key.default_value) + "), no \"" + value + "\"");
        }
        return std::make_pair(*n, value);
    };
    auto [first, first_text] = read(common::settings::key::kExcelColumnStart);
    auto [last, last_text] = read(common::settings::key::kExcelColumnEnd);
    if (first > last) {
        throw common::Error("la columna inicial " + first_text +
                            " está después de la columna final " + last_text);
    }
    return {first, last};
}

std::string format_number(double value) {
    // Large enough for the widest fixed form, since the greatest double has 309 digits before the
    // point.
    char buf[400];
    if (!std::isfinite(value)) {
        return "nan";
    }
    // Also catches negative zero, which would otherwise print as "-0".
    if (value == 0) {
        return "0";
    }
    if (std::trunc(value) == value) {
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
        return std::string(buf, r.ptr);
    }
    // Without a precision to_chars writes the shortest digits that read back as the same double.
    // Very small values use an exponent to avoid a run of zeros: 0.00001 gives "1e-05", but 0.0001
    // stays as it is.
    auto fmt = std::fabs(value) < 1e-4 ? std::chars_format::scientific : std::chars_format::fixed;
    auto r = std::to_chars(buf, buf + sizeof buf, value, fmt);
    return std::string(buf, r.ptr);
}

std::string format_serial_date(double serial, bool date1904) {
    // Written with a negation so that NaN is turned away along with negatives. The upper bound
    // also keeps the conversion to an integer day in range.
    if (!(serial >= 0) || serial >= 2958466.0) {
        return format_number(serial);
    }
    double day = std::floor(serial);
    long long micros = std::llround((serial - day) * static_cast<double>(kMicrosPerDay));
    long long days = static_cast<long long>(day);
    std::string out;
    // A serial below 1 is a time without a date: 0.5 gives "12:00:00". One so near 1 that it
    // rounds to a full day goes on as midnight of day 1.
    if (serial < 1 && micros < kMicrosPerDay) {
        append_time(out, micros);
        return out;
    }
    // Rounding to microseconds can reach 24:00:00, which is carried into the next day.
    if (micros >= kMicrosPerDay) {
        micros -= kMicrosPerDay;
        ++days;
    }
    long long epoch; // days from 1970-01-01 to the day numbered 0
    if (date1904) {
        epoch = days_from_civil(1904, 1, 1);
    } else {
        // Day 60 is Excel's 29 February 1900, a day that never was; the days before it are
        // counted from 31 December 1899 and the days after from 30 December.
        epoch = days_from_civil(1899, 12, 30);
        // Tests the serial, not the day, which rounding may have moved on. Serial 1 gives 1
        // January 1900, 59 and 60 both give 28 February, and 61 gives 1 March.
        if (serial > 0 && serial < 60) {
            ++days;
        }
    }
    // Still needed after the first bound, because 1904 dates start later and rounding may have
    // added a day.
    if (epoch + days > days_from_civil(9999, 12, 31)) {
        return format_number(serial);
    }
    append_date(out, epoch + days);
    out += ' ';
    append_time(out, micros);
    return out;
}

// Accepts a date, a date and time, or a time alone. A date alone is shown with "00:00:00", a time
// alone without a date, and anything invalid gives nullopt.
std::optional<std::string> format_iso_date(std::string_view s) {
    long long micros = 0;
    std::string out;
    unsigned y, m, d;
    if (s.size() >= 10 && s[4] == '-' && s[7] == '-' && parse_fixed(s, 0, 4, y) &&
        parse_fixed(s, 5, 2, m) && parse_fixed(s, 8, 2, d)) {
        static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        // The month range must be tested before kDays[m - 1] is read. The table allows 29 days in
        // February, and the last condition refuses them outside leap years.
        if (y == 0 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] ||
            (m == 2 && d == 29 && !leap)) {
            return std::nullopt;
        }
        std::string_view rest = s.substr(10);
        if (!rest.empty()) {
            if (rest[0] != 'T' && rest[0] != ' ') {
                return std::nullopt;
            }
            std::size_t used = parse_time(rest.substr(1), micros);
            if (used == 0 || !valid_zone(rest.substr(1 + used))) {
                return std::nullopt;
            }
        }
        append_date(out, days_from_civil(y, m, d));
        out += ' ';
        append_time(out, micros);
        return out;
    }
    std::size_t used = parse_time(s, micros);
    if (used == 0 || !valid_zone(s.substr(used))) {
        return std::nullopt;
    }
    append_time(out, micros);
    return out;
}

bool is_builtin_date_format(unsigned id) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
           (id >= 50 && id <= 58);
}

// The first date or time letter that would be shown as such decides. Quoted text, escaped
// characters and most bracketed parts are passed over, so their letters do not count.
bool is_date_format_code(std::string_view code) {
    bool in_quotes = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (in_quotes) {
            in_quotes = c != '"';
            continue;
        }
        switch (c) {
        case '"':
            in_quotes = true;
            break;
        case ';':
            return false; // only the first section decides
        case '\\':
        case '_':
        case '*':
            ++i; // escaped character, padding width or fill character
            break;
        case '[': {
            std::size_t close = code.find(']', i);
            if (close == std::string_view::npos) {
                return false;
            }
            std::string_view inner = code.substr(i + 1, close - i - 1);
            // Brackets mark an elapsed time only when they hold one repeated letter h, m or s, in
            // either case: "[hh]" counts, while "[Red]" is skipped and its "d" with it.
            bool elapsed = !inner.empty();
            for (char e : inner) {
                char l = static_cast<char>(e | 0x20);
                elapsed = elapsed && (l == 'h' || l == 'm' || l == 's') &&
                          (e | 0x20) == (inner[0] | 0x20);
            }
            if (elapsed) {
                return true;
            }
            i = close;
            break;
        }
        default: {
            char l = static_cast<char>(c | 0x20);
            if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') {
                return true;
            }
        }
        }
    }
    return false;
}

} // namespace sheet

namespace sheet {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The UTF-16 code unit of an escape "_xHHHH_" at s[i], or -1.
long escape_at(std::string_view s, std::size_t i) {
    // The length test comes first, so an index at or near the end of the text is allowed;
    // unescape_xstring relies on this when it looks for a second escape.
    if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') {
        return -1;
    }
    long unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        int h = hex_value(s[k]);
        if (h < 0) {
            return -1;
        }
        unit = unit * 16 + h;
    }
    return unit;
}

} // namespace

// Returns nullopt when nothing was replaced, so the caller can keep its own text. Most texts hold
// no "_x" and leave before anything is copied.
std::optional<std::string> unescape_xstring(std::string_view s) {
    std::size_t i = s.find("_x");
    if (i == std::string_view::npos) {
        return std::nullopt;
    }
    std::string out(s.substr(0, i));
    bool changed = false;
    while (i < s.size()) {
        long unit = escape_at(s, i);
        // Both a missing escape (-1) and "_x0000_" (0) are copied as written, one character at a
        // time.
        if (unit <= 0) {
            out += s[i++];
            continue;
        }
        // Characters beyond U+FFFF take two escapes in a row: "_xD83D__xDE00_" gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600. Both are consumed, 14 characters.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            long low = escape_at(s, i + 7);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                common::text::append_utf8(
                    out, static_cast<char32_t>(0x10000 +
                                               ((static_cast<unsigned long>(unit) - 0xD800) << 10) +
                                               (static_cast<unsigned long>(low) - 0xDC00)));
                i += 14;
                changed = true;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += s[i++]; // a lone surrogate stays as written
            continue;
        }
        common::text::append_utf8(out, static_cast<char32_t>(unit));
        // Skips the whole escape with its closing "_", and the output is not scanned again.
        // "_x005F_x000A_" therefore becomes the literal text "_x000A_", not a line feed.
        i += 7;
        changed = true;
    }
    if (!changed) {
        return std::nullopt;
    }
    return out;
}

} // namespace sheet
