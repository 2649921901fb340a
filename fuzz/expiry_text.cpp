// Expiry text of the TYS file: an accepted text gives an instant that, written back in
// ISO 8601 with microseconds and "Z", reads as the same instant.
#include "certificador/token.h"
#include "common/error.h"
#include "fuzz/fuzz_entry.h"

#include <chrono>
#include <cstdio>

QUENFA_FUZZ_ENTRY(expiry_text) {
    using namespace std::chrono;
    certificador::Instant instant;
    try {
        instant = certificador::parse_expiration(fuzz_support::as_text(data, size));
    } catch (const common::Error&) {
        return 0;
    }
    const sys_days day = floor<days>(instant);
    const year_month_day date(day);
    const hh_mm_ss<microseconds> time(instant - day);
    const int y = static_cast<int>(date.year());
    if (y < 1 || y > 9999) {
        return 0; // an offset moved the instant outside four-digit years
    }
    char text[64];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%06ldZ", y,
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
        static_cast<long>(time.seconds().count()), static_cast<long>(time.subseconds().count()));
    FUZZ_CHECK(certificador::parse_expiration(text) == instant);
    return 0;
}
