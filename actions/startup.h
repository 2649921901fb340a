// Start-up without Qt: the settings at start, the PDF component's keys, the token check and the
// initial fields.

#pragma once

#include "certificador/token.h"
#include "common/notices.h"
#include "pdf/render.h"

#include <optional>
#include <string>

namespace actions {

inline constexpr const char* kTokenPlaceholder = "Ejemplo-de-tu-token";
inline constexpr const char* kSignPlaceholder = "Ejemplo-de-tu-sign";

// What the PDF component keeps from the settings for the life of the process. Captured after
// `.env` is created but before it is loaded with override, so a value already in the process
// environment wins over the file for these keys. Absent keys stay absent here.
struct PdfStartupSettings {
    std::optional<std::string> json_file_fallback_encoding;
    std::optional<std::string> pdf_api_url;
    std::optional<std::string> pdf_api_endpoint;
};

// The PDF component's start-up step alone: loads `.env` without override when it exists and
// captures the three keys.
PdfStartupSettings load_pdf_component();

// The settings part of start-up, shared by the window and every quenfa-cli command that reads
// settings: creates `.env` from `.env.example` when it is missing, then lets the PDF component
// capture its keys, then loads `.env` with override. Creating the file first means a first
// start sends its PDFs to the template's address, not to the built-in one. Throws
// common::Error when the template or the settings file cannot be read or is not UTF-8.
struct SettingsAtStart {
    PdfStartupSettings pdf;
    ::pdf::ServiceSettings pdf_service; // built from `pdf` at the same moment
};
SettingsAtStart load_settings_at_start();

// Everything start-up captures before the main window exists.
struct StartupValues {
    PdfStartupSettings pdf;
    ::pdf::ServiceSettings pdf_service; // built from `pdf` at the same moment
    certificador::TokenCheck token_check;
    std::string mail;
    std::string api_key;
    std::string cuit_representante;
    bool testing = false;
    std::string token = kTokenPlaceholder;
    std::string sign = kSignPlaceholder;
    std::string token_expiration; // expirationTime of the TYS file token and sign came from
};

// Prints one console line on standard output.
void print_console_line(const std::string& line);

// The start-up sequence up to the window: the settings (load_settings_at_start), sets TESTING
// to `testing` when given (a command's --testing), then the token check on the TYS file of
// that environment (certificador::capture_tys_path; its notices go to `notices`, its console
// line to `console`); captures the window's initial values and reads token and sign from the
// file the check
// returned (the placeholders stay on any failure). Throws common::Error when the template or
// the settings file cannot be read or is not UTF-8.
StartupValues load_startup_values(const common::NoticeSink& notices,
                                  const common::ConsoleSink& console = print_console_line,
                                  std::optional<bool> testing = std::nullopt);

} // namespace actions
