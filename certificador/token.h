// The token's life: reading a TYS file's expiry, deciding on a refresh, and running one refresh at
// a time.

#pragma once

#include "common/notices.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace certificador {

// An instant in UTC with microsecond precision.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

Instant now_utc();

// The TYS file of an environment (tys_file_setting: TYS_FILE, default "tys.json"; for testing
// TYS_FILE_TESTING or TYS_FILE with "_pruebas", default "tys_pruebas.json") trimmed; none when
// it is empty.
std::optional<std::string> capture_tys_path(bool testing = false);

// True when the certifier settings and files are in place: MAIL_CERTIFICADOR,
// API_KEY_CERTIFICADOR, URL_CERTIFICADOR, SERVICIO_ID and CUIT_REPRESENTANTE not empty (not
// trimmed); TESTING by the flag words selects CN/CERTIFICADO/LLAVE or their _TESTING forms;
// the common name not empty; both paths, trimmed, not empty and naming something that exists.
bool cert_prerequisites_ready();

// The expiry instant of an expirationTime text. Accepts
// - ISO 8601: "2024-05-01T10:20:30.123456-03:00", "20240501 102030Z", "2024-05-01" (midnight);
//   fraction digits beyond the sixth are dropped; no offset means UTC;
// - the patterns "%Y-%m-%dT%H:%M:%S.%f%z" and "%Y-%m-%dT%H:%M:%S%z" with one- or two-digit
//   fields and a required offset: "2024-5-1t9:05:07-0300".
// Throws common::Error when the text fits none of them.
Instant parse_expiration(std::string_view text);

// Whether the credentials in the TYS file at `path` must be renewed at `now`: yes when there
// is no path, no file, an empty file, anything unreadable, a missing member or an expiry
// that does not parse, and when `now` is at or after the expiry. Never throws.
bool should_refresh_token(const std::optional<std::string>& path, Instant now);
bool should_refresh_token(const std::optional<std::string>& path);

// Loads the certifier settings, calls the certifier (its notices go to `notices`) and
// returns the path of the TYS file it stored (TYS_FILE as read now). Only one refresh runs at
// a time in the process. Throws common::Error with the settings' failure, the certifier's own
// failure, or "El archivo con Token/Sign no se pudo generar." when this call stored no file —
// even when an older TYS file exists (a failed call is never reported as a renewal).
std::string refresh_token_and_get_output_path(const common::NoticeSink& notices);

struct TokenCheck {
    bool renewed = false;            // the certifier stored a fresh TYS file
    std::optional<std::string> path; // TYS file to read token and sign from, if any
    bool operator==(const TokenCheck&) const = default;
};

// The start-up token check: renews through the certifier when the prerequisites hold and the
// credentials are missing or expired at `now`. On a failed renewal gives `console` the line
// "No fue posible refrescar el token al iniciar: {error}" and answers the file that existed
// before. Never throws.
TokenCheck ensure_token(const std::optional<std::string>& tys_path,
                        const common::NoticeSink& notices, const common::ConsoleSink& console,
                        Instant now);
TokenCheck ensure_token(const std::optional<std::string>& tys_path,
                        const common::NoticeSink& notices, const common::ConsoleSink& console);

} // namespace certificador
