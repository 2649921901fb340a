#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/notices.h"

namespace app {

inline constexpr const char* kTokenPlaceholder = "Ejemplo-de-tu-token";
inline constexpr const char* kSignPlaceholder = "Ejemplo-de-tu-sign";
inline constexpr const char* kTempLogoFile = "temp_logo_programa.png";

// What the PDF component keeps from the settings for the life of the process. Captured
// before `.env` is created or loaded with override, so a value already in the process
// environment wins over the file for these keys. Absent keys stay absent here; the PDF
// component applies its own defaults.
struct PdfStartupSettings {
    std::optional<std::string> json_file_fallback_encoding;
    std::optional<std::string> pdf_api_url;
    std::optional<std::string> pdf_api_endpoint;
};

// The start-up token check's answer: whether the credentials were renewed, and the TYS
// file to read token and sign from (none when there is nothing to read).
struct TokenCheck {
    bool renewed = false;
    std::optional<std::string> path;
};

struct TokenSign {
    std::string token;
    std::string sign;
};

// Everything start-up captures for the main window and keeps for the life of the process.
struct StartupState {
    PdfStartupSettings pdf;
    std::optional<std::string> tys_path; // TYS_FILE trimmed; none when empty
    TokenCheck token_check;
    std::string mail;
    std::string api_key;
    std::string cuit_representante;
    bool testing = false;
    std::string token = kTokenPlaceholder;
    std::string sign = kSignPlaceholder;
};

// Loads `.env` without override when it exists and captures the PDF component's settings.
PdfStartupSettings load_pdf_component();

// TYS_FILE (default "tys.json") trimmed; none when it is empty.
std::optional<std::string> capture_tys_path();

// The start-up token check. `notices` shows the certifier's notices before any window
// exists. Until the certifier is wired in it renews nothing: (false, the TYS path when a
// file exists there).
TokenCheck check_token_at_startup(const std::optional<std::string>& tys_path,
                                  const common::NoticeSink& notices);

// Token and sign read from the TYS file the check returned; none on any failure, and the
// placeholders stay.
std::optional<TokenSign> read_startup_token_sign(const std::string& path);

// Decodes the embedded logo and writes it to `path`. Throws common::Error when it cannot.
void write_embedded_logo(const std::filesystem::path& path);

// Start-up up to the main window: loads the components, creates and loads `.env`, runs the
// token check, captures the window's initial values and writes the temporary logo file.
// Throws common::Error (nothing written to `.env`) when the template or the settings file
// cannot be read or is not UTF-8, or when the logo cannot be written.
StartupState run_startup(const common::NoticeSink& notices);

} // namespace app
