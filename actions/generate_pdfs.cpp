#include "actions/generate_pdfs.h"

#include "common/settings.h"
#include "pdf/mass_run.h"

#include <exception>
#include <string>

namespace actions {

bool generate_pdfs(MainWindowState& state, Dialogs& dialogs, const pdf::ServiceSettings& service,
                   std::ostream* console) {
    pdf::RunOptions options;
    options.service = service;
    std::string logo = state.logo_path();
    options.logo = logo.empty() ? common::settings::get("LOGO") : logo;
    options.console = console;
    try {
        pdf::RunResult result = pdf::genacion_masiva_pdf(options);
        if (result.failures == 0) {
            dialogs.notice(NoticeKind::Information, "Éxito", "PDFs generados exitosamente.");
            return true;
        }
        // Some renders failed: not a success, whatever the others did.
        dialogs.notice(NoticeKind::Warning, "Advertencia",
                       "Se generaron " + std::to_string(result.made) + " de " +
                           std::to_string(result.found) + " PDFs. Revise " + pdf::kFailureListFile +
                           ".");
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error", e.what());
    }
    return false;
}

} // namespace actions
