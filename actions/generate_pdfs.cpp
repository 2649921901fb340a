#include "actions/generate_pdfs.h"

#include "common/settings.h"
#include "pdf/mass_run.h"

#include <exception>
#include <string>

namespace actions {

bool generate_pdfs(MainWindowState& state, Dialogs& dialogs, const pdf::ServiceSettings& service,
                   std::ostream* console, RunHost* host) {
    pdf::RunOptions options;
    options.service = service;
    std::string logo = state.logo_path();
    options.logo = logo.empty() ? common::settings::get("LOGO") : logo;
    options.console = console;
    RunHost inline_host;
    pdf::RunResult result;
    try {
        (host != nullptr ? *host : inline_host).run(RunKind::Pdfs, [&](RunMonitor& monitor) {
            options.on_folder_started = [&monitor](const std::string& folder, std::size_t files) {
                monitor.pdf_folder_started(folder, files);
            };
            options.on_file_finished = [&monitor](const pdf::FileOutcome& outcome) {
                monitor.pdf_file_finished(outcome);
            };
            options.stop_requested = [&monitor] { return monitor.stop_requested(); };
            result = pdf::genacion_masiva_pdf(options);
        });
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error", e.what());
        return false;
    }
    if (result.failures == 0 && !result.stopped) {
        dialogs.notice(NoticeKind::Information, "Éxito", "PDFs generados exitosamente.");
        return true;
    }
    // Some renders failed or were never started: not a success, whatever the others did.
    // The list is named only when this run wrote it; an earlier one is not this run's.
    const std::string see_list =
        result.failure_list_written ? std::string(" Revise ") + pdf::kFailureListFile + "." : "";
    if (result.stopped) {
        dialogs.notice(NoticeKind::Warning, "Advertencia",
                       "Se generaron " + std::to_string(result.made) + " de " +
                           std::to_string(result.made + result.failures + result.not_reached) +
                           " PDFs: la generación se detuvo y " +
                           std::to_string(result.not_reached) + " archivos no se procesaron." +
                           see_list);
        return false;
    }
    dialogs.notice(NoticeKind::Warning, "Advertencia",
                   "Se generaron " + std::to_string(result.made) + " de " +
                       std::to_string(result.found) + " PDFs." + see_list);
    return false;
}

} // namespace actions
