#include "app/startup.h"

#include <QByteArray>

#include <string_view>
#include <system_error>

#include "app/logo_data.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"

namespace app {

namespace settings = common::settings;

PdfStartupSettings load_pdf_component() {
    if (std::filesystem::exists(settings::kEnvFile)) {
        settings::load_env_file(false);
    }
    return {settings::get("JSON_FILE_FALLBACK_ENCODING"), settings::get("PDF_API_URL"),
            settings::get("PDF_API_ENDPOINT")};
}

std::optional<std::string> capture_tys_path() {
    std::string path(common::text::trim(settings::get("TYS_FILE", "tys.json")));
    if (path.empty()) {
        return std::nullopt;
    }
    return path;
}

TokenCheck check_token_at_startup(const std::optional<std::string>& tys_path,
                                  const common::NoticeSink& /*notices*/) {
    std::error_code ec;
    if (tys_path && std::filesystem::exists(*tys_path, ec)) {
        return {false, tys_path};
    }
    return {false, std::nullopt};
}

std::optional<TokenSign> read_startup_token_sign(const std::string& /*path*/) {
    return std::nullopt;
}

void write_embedded_logo(const std::filesystem::path& path) {
    auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromRawData(kLogoPngBase64.data(),
                                static_cast<qsizetype>(kLogoPngBase64.size())),
        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        throw common::Error("No se pudo decodificar el logo del programa.");
    }
    const QByteArray& png = *decoded;
    common::fs::write_file(path,
                           std::string_view(png.constData(), static_cast<size_t>(png.size())));
}

StartupState run_startup(const common::NoticeSink& notices) {
    StartupState state;
    // Components load in order: invoicing (nothing to do), PDF, certifier (nothing to do).
    state.pdf = load_pdf_component();
    settings::ensure_env_file_exists();
    settings::load_env_file(true);
    state.tys_path = capture_tys_path();
    state.token_check = check_token_at_startup(state.tys_path, notices);
    state.mail = settings::get("MAIL_FACTURADOR", "");
    state.api_key = settings::get("API_KEY_FACTURADOR", "");
    state.cuit_representante = settings::get("CUIT_REPRESENTANTE", "");
    state.testing = settings::str_to_bool(settings::get("TESTING"));
    if (state.token_check.path) {
        if (auto credentials = read_startup_token_sign(*state.token_check.path)) {
            state.token = credentials->token;
            state.sign = credentials->sign;
        }
    }
    write_embedded_logo(kTempLogoFile);
    return state;
}

} // namespace app
