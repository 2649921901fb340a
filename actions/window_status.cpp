// The window title and status line texts declared in actions/window_status.h.

#include "actions/window_status.h"

#include "actions/startup.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>

namespace actions {

namespace chr = std::chrono;

// Makes the texts of the window's title and status line from the values handed in. The shorter
// token_status_text supplies the clock and the UTC offset and leaves every decision to the longer
// one, which depends on neither the machine's clock nor its time zone. status_line joins the token
// text it is given as it stands.
std::string window_title(bool token_refreshed) {
    return token_refreshed ? "Quenfa (Token actualizado)" : "Quenfa";
}

std::string token_status_text(const std::string& token, const std::string& expiration,
                              certificador::Instant now, chr::seconds local_offset) {
    // Tested before the expiry, so a placeholder without an expiration still reads "Sin token".
    if (token.empty() || token == kTokenPlaceholder) {
        return "Sin token";
    }
    certificador::Instant expires;
    try {
        expires = certificador::parse_expiration(expiration);
    } catch (const std::exception&) {
        return "Token sin vencimiento conocido";
    }
    if (now >= expires) {
        return "Token vencido";
    }
    // Adding the offset first makes the UTC arithmetic below yield local figures: an expiry at
    // 00:40 UTC on 17 December with an offset of -10800 s becomes 21:40 on the 16th. Seconds are
    // dropped, not rounded.
    const auto local = chr::floor<chr::minutes>(expires + local_offset);
    const auto day = chr::floor<chr::days>(local);
    const chr::year_month_day date{day};
    const chr::hh_mm_ss time{local - day};
    char text[64];
    std::snprintf(text, sizeof text, "Token válido hasta %02u/%02u %02d:%02d",
                  static_cast<unsigned>(date.day()), static_cast<unsigned>(date.month()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()));
    return text;
}

std::string token_status_text(const std::string& token, const std::string& expiration) {
    chr::seconds offset{0};
    try {
        const auto expires = certificador::parse_expiration(expiration);
        const std::time_t at = chr::system_clock::to_time_t(chr::floor<chr::seconds>(expires));
        std::tm local{};
        if (::localtime_r(&at, &local) != nullptr) {
            // The offset in force at the expiry, not now, so a clock change in between does not
            // shift the hour shown. If localtime_r fails it stays 0 and the text shows UTC.
            offset = chr::seconds(local.tm_gmtoff);
        }
    } catch (const std::exception&) {
        // An unreadable expiry is told by the text itself.
    }
    return token_status_text(token, expiration, certificador::now_utc(), offset);
}

std::string status_line(const std::string& folder, const std::string& sheet_path, bool testing,
                        const std::string& token_status) {
    std::string sheet = sheet_path.empty()
                            ? std::string("ninguna planilla")
                            : "Planilla: " + std::filesystem::path(sheet_path).filename().string();
    return "Carpeta: " + folder + " · " + sheet +
           " · Ambiente: " + (testing ? "pruebas" : "producción") + " · " + token_status;
}

} // namespace actions
