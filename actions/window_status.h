// The main window's title and the status line at its foot.

#pragma once

#include "certificador/token.h"

#include <chrono>
#include <string>

namespace actions {

// The main window's title: "Quenfa", and "Quenfa (Token actualizado)" after a token refresh
// that succeeded (it goes again when a later refresh fails).
std::string window_title(bool token_refreshed);

// Until when the token of the main window is valid, for the foot of the window:
//   "Sin token"                        no token, or the placeholder
//   "Token válido hasta 16/12 21:40"   day/month hour:minute of the expiry, local time
//   "Token vencido"                    at or after the expiry
//   "Token sin vencimiento conocido"   a token whose expirationTime is missing or unreadable
// `local_offset` is the local time's distance from UTC at the expiry.
std::string token_status_text(const std::string& token, const std::string& expiration,
                              certificador::Instant now, std::chrono::seconds local_offset);
// The same at the current instant, in the machine's local time.
std::string token_status_text(const std::string& token, const std::string& expiration);

// The status line at the foot of the main window:
// "Carpeta: {folder} · Planilla: {file name} · Ambiente: {producción|pruebas} · {token}",
// with "ninguna planilla" when no sheet is selected.
std::string status_line(const std::string& folder, const std::string& sheet_path, bool testing,
                        const std::string& token_status);

} // namespace actions
