// The "Generar PDFs" action declared in actions/generate_pdfs.h.

#include "actions/generate_pdfs.h"

#include "common/setting_keys.h"
#include "common/settings.h"
#include "common/working_folder.h"
#include "facturador/leftovers.h"
#include "pdf/mass_run.h"

#include <exception>
#include <string>

namespace actions {

bool generate_pdfs(MainWindowState& state, Dialogs& dialogs, const pdf::ServiceSettings& service,
                   std::ostream* console, RunHost* host) {
    pdf::RunOptions options;
    options.service = service;
    // The environment the Testing box shows: testing results are rendered apart.
    options.testing = state.testing();
    std::string logo = state.logo_path();
    options.logo = logo.empty() ? common::settings::get(common::settings::key::kLogo.name) : logo;
    options.subtotal_incluido_iva = common::settings::str_to_bool(
        common::settings::get(common::settings::key::kSubtotalIncluidoIva.name), false);
    options.console = console;
    RunHost inline_host;
    pdf::RunResult result;
    try {
        // A killed run's temporaries (PDFs, the failure list) go before this run writes anew.
        facturador::clear_leftovers();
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
    namespace wf = common::working_folder;
    // Every ending names the environment, the counts and the folder of the PDFs.
    const std::string pdfs = wf::in(options.testing, wf::kPdfFolder);
    // A stopped run did not reach some files, in its last folder and the folders after it.
    const std::size_t not_generated =
        result.stopped ? result.not_reached : result.found - result.made - result.failures;
    const std::size_t total = result.made + result.failures + not_generated;
    const std::string lines = std::string("\nAmbiente: ") + wf::environment_name(options.testing) +
                              "\nGenerados: " + std::to_string(result.made) +
                              ", con error: " + std::to_string(result.failures) +
                              ", sin generar: " + std::to_string(not_generated) + " (de " +
                              std::to_string(total) + (total == 1 ? " resultado" : " resultados") +
                              ").\nPDFs en " + pdfs + "/";
    const char* open = "Abrir carpeta de PDFs";
    if (console != nullptr && !console->flush()) {
        // The report the caller asked for is cut short (a reader that went away, a full
        // disk): never "exitosamente", whatever the renders did.
        const std::string see_list =
            result.failure_list_written
                ? " Revise " + wf::in(options.testing, wf::kPdfFailureListFile) + "."
                : std::string();
        dialogs.notice(NoticeKind::Error, "Error",
                       "No se pudo escribir el informe de la generación de PDFs (¿se cerró la "
                       "tubería o el archivo de destino?); el informe está incompleto." +
                           see_list + lines);
        return false;
    }
    if (result.found == 0 && !result.stopped) {
        // Nothing to render: never "exitosamente".
        dialogs.notice(NoticeKind::Information, "Generar PDFs",
                       "No se generó ningún PDF: no hay resultados para convertir en " +
                           wf::in(options.testing, wf::kResultsFolder) + "/." + lines);
        return true;
    }
    if (result.failures == 0 && !result.stopped) {
        dialogs.notice_with_folder(NoticeKind::Information, "Éxito",
                                   "PDFs generados exitosamente." + lines, open, pdfs);
        return true;
    }
    // Some renders failed or were never started: not a success, whatever the others did.
    // The list is named only when this run wrote it; an earlier one is not this run's.
    const std::string see_list =
        result.failure_list_written
            ? " Revise " + wf::in(options.testing, wf::kPdfFailureListFile) + "."
            : std::string();
    if (result.stopped) {
        dialogs.notice_with_folder(NoticeKind::Warning, "Advertencia",
                                   "Se generaron " + std::to_string(result.made) + " de " +
                                       std::to_string(total) + " PDFs: la generación se detuvo y " +
                                       std::to_string(result.not_reached) +
                                       " archivos no se procesaron." + see_list + lines,
                                   open, pdfs);
        return false;
    }
    dialogs.notice_with_folder(NoticeKind::Warning, "Advertencia",
                               "Se generaron " + std::to_string(result.made) + " de " +
                                   std::to_string(result.found) + " PDFs." + see_list + lines,
                               open, pdfs);
    return false;
}

} // namespace actions
