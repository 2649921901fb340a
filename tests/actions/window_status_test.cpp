// Tests of the main window's title and status line texts.

#include "actions/window_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

namespace chr = std::chrono;
using certificador::Instant;

// The status texts are checked as plain functions of their arguments. The current time and the UTC
// offset are passed in, so no case depends on the machine's clock or time zone. The fixed instants
// come from calendar parts, read as UTC.
Instant at_utc(int y, unsigned m, unsigned d, int h, int min) {
    return chr::sys_days(chr::year(y) / m / d) + chr::hours(h) + chr::minutes(min);
}

TEST(WindowStatus, TokenTextForEveryState) {
    // Noon UTC is 09:00 at -03:00, so the case expiring at 08:59 there is one minute past.
    const Instant now = at_utc(2026, 12, 16, 12, 0);
    const chr::seconds argentina = -chr::hours(3);
    struct Case {
        std::string token, expiration;
        chr::seconds offset;
        std::string expected;
    };
    // An empty or placeholder token decides the text before the date is looked at. Seconds are
    // cut, not rounded: 21:40:59.9 shows as 21:40. With offset zero, 08:05 at -03:00 shows as
    // 11:05.
    const Case cases[] = {
        {"", "2026-12-17T00:40:00Z", argentina, "Sin token"},
        {"Ejemplo-de-tu-token", "2026-12-17T00:40:00Z", argentina, "Sin token"},
        // Shown in local time: 00:40 UTC is 21:40 of the day before at -03:00.
        {"T", "2026-12-17T00:40:00Z", argentina, "Token válido hasta 16/12 21:40"},
        {"T", "2026-12-16T21:40:59.9-03:00", argentina, "Token válido hasta 16/12 21:40"},
        {"T", "2027-01-02T08:05:00-03:00", chr::seconds(0), "Token válido hasta 02/01 11:05"},
        {"T", "2026-12-16T12:00:00Z", argentina, "Token vencido"}, // expires right now
        {"T", "2026-12-16T08:59:00-03:00", argentina, "Token vencido"},
        {"T", "", argentina, "Token sin vencimiento conocido"},
        {"T", "mañana", argentina, "Token sin vencimiento conocido"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(actions::token_status_text(c.token, c.expiration, now, c.offset), c.expected)
            << c.token << " " << c.expiration;
    }
}

TEST(WindowStatus, StatusLineAndTitle) {
    EXPECT_EQ(actions::status_line("/home/ana/Quenfa", "", false, "Sin token"),
              "Carpeta: /home/ana/Quenfa · ninguna planilla · Ambiente: producción · Sin token");
    // Only the file name of the sheet's path is shown, spaces included.
    EXPECT_EQ(actions::status_line("/q", "/datos/ventas nov.xlsx", true, "Token vencido"),
              "Carpeta: /q · Planilla: ventas nov.xlsx · Ambiente: pruebas · Token vencido");
    EXPECT_EQ(actions::window_title(false), "Quenfa");
    EXPECT_EQ(actions::window_title(true), "Quenfa (Token actualizado)");
}

} // namespace
