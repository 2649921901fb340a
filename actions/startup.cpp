// The start-up sequence declared in actions/startup.h.

#include "actions/startup.h"

#include "certificador/certificador.h"
#include "common/setting_keys.h"
#include "common/settings.h"

#include <filesystem>
#include <iostream>

namespace actions {
namespace settings = common::settings;
namespace key = common::settings::key;

// Gathers the values a session starts with from `.env`, the process environment and the TYS file.
// load_startup_values calls load_settings_at_start, which calls load_pdf_component, and the
// settings store is the state they share. The order of the two loads matters: the PDF keys are
// read after the one that does not override, the other fields after the one that does. With a key
// set to A in the environment and B in `.env`, the PDF component keeps A while a later
// settings::get sees B.
PdfStartupSettings load_pdf_component() {
    std::error_code ec;
    // With `ec` a failed look-up gives false instead of throwing, so it counts as a missing file.
    if (std::filesystem::exists(settings::kEnvFile, ec)) {
        settings::load_env_file(false);
    }
    return {settings::get(key::kJsonFileFallbackEncoding.name), settings::get(key::kPdfApiUrl.name),
            settings::get(key::kPdfApiEndpoint.name)};
}

SettingsAtStart load_settings_at_start() {
    settings::ensure_env_file_exists();
    SettingsAtStart at_start;
    at_start.pdf = load_pdf_component();
    // Takes the captured strings, so the override below cannot change these arguments.
    at_start.pdf_service =
        pdf::capture_service_settings(at_start.pdf.json_file_fallback_encoding,
                                      at_start.pdf.pdf_api_url, at_start.pdf.pdf_api_endpoint);
    settings::load_env_file(true);
    return at_start;
}

void print_console_line(const std::string& line) {
    // std::endl flushes, so the line shows at once even when the output is piped.
    std::cout << line << std::endl;
}

StartupValues load_startup_values(const common::NoticeSink& notices,
                                  const common::ConsoleSink& console, std::optional<bool> testing) {
    StartupValues values;
    SettingsAtStart at_start = load_settings_at_start();
    values.pdf = at_start.pdf;
    values.pdf_service = at_start.pdf_service;
    if (testing) {
        // As the Testing box does: the environment of this session, for the certifier too.
        settings::set(key::kTesting.name, *testing ? "true" : "false");
    }
    values.testing = settings::testing();
    // The credentials of the environment the session starts in.
    values.token_check = certificador::ensure_token(certificador::capture_tys_path(values.testing),
                                                    notices, console);
    values.mail = settings::get(key::kMailFacturador);
    values.api_key = settings::get(key::kApiKeyFacturador);
    values.cuit_representante = settings::get(key::kCuitRepresentante);
    if (values.token_check.path) {
        try {
            certificador::TokenSign credentials =
                certificador::read_token_sign_from_file(*values.token_check.path);
            // Reached only after the whole read succeeded: a failed one cannot pair a real token
            // with the placeholder sign.
            values.token = credentials.token;
            values.sign = credentials.sign;
            values.token_expiration = credentials.expiration;
        } catch (const std::exception&) {
            // A TYS file that cannot be read leaves the placeholders, without a message.
        }
    }
    return values;
}

} // namespace actions
