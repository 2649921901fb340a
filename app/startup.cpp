// The window program's start-up declared in app/startup.h.

#include "app/startup.h"

#include "app/logo_data.h"
#include "common/error.h"
#include "common/fs.h"

#include <QByteArray>

#include <string_view>

namespace app {

void write_embedded_logo(const std::filesystem::path& path) {
    auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromRawData(kLogoPngBase64.data(),
                                static_cast<qsizetype>(kLogoPngBase64.size())),
        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        throw common::Error("No se pudo decodificar el logo del programa.");
    }
    const QByteArray& png = *decoded;
    // Replaced whole through a new file: a link left at that name is never written through.
    common::fs::write_file_atomic(
        path, std::string_view(png.constData(), static_cast<size_t>(png.size())),
        common::fs::Mode::Default, common::fs::Durability::Deferred);
}

actions::StartupValues run_startup(const common::NoticeSink& notices) {
    actions::StartupValues state = actions::load_startup_values(notices);
    write_embedded_logo(kTempLogoFile);
    return state;
}

} // namespace app
