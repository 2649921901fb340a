#include "actions/generate_invoices.h"

#include "actions/startup.h"
#include "common/fs.h"
#include "common/removal_on_signal.h"
#include "common/text.h"
#include "facturador/invoicing_client.h"
#include "facturador/journal.h"
#include "facturador/leftovers.h"
#include "sheet/sheet.h"

#include <filesystem>
#include <memory>

namespace actions {
namespace {

// Removes the temporary conversion when the action made one. It holds the whole sheet, so a
// signal that ends the process (Ctrl-C in the command-line program) removes it too, with the
// converter's own temporary beside it.
class TemporaryCsv {
public:
    ~TemporaryCsv() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }
    void adopt(std::string path) {
        path_ = std::move(path);
        on_signal_ = std::make_unique<common::RemoveOnSignal>(path_);
        writer_on_signal_ =
            std::make_unique<common::RemoveOnSignal>(path_ + common::fs::atomic_temp_suffix());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::unique_ptr<common::RemoveOnSignal> on_signal_;
    std::unique_ptr<common::RemoveOnSignal> writer_on_signal_;
};

// One question for the invoices that earlier runs issued or left without an answer.
facturador::EarlierChoice ask_about_earlier(Dialogs& dialogs,
                                            const facturador::EarlierEmissions& earlier) {
    const std::string text =
        std::to_string(earlier.issued.size()) + " de las " + std::to_string(earlier.total) +
        " facturas ya fueron emitidas con CAE y " + std::to_string(earlier.unknown.size()) +
        " quedaron sin respuesta en una ejecución anterior (mismo CUIT, receptor, fecha, "
        "importes e ítems). ¿Omitirlas y emitir solo las nuevas?";
    std::string details;
    if (!earlier.issued.empty()) {
        details += "Ya emitidas con CAE: " + common::text::join_list(earlier.issued);
    }
    if (!earlier.unknown.empty()) {
        details +=
            std::string(details.empty() ? "" : "\n") +
            "Sin respuesta (verificar en el servicio): " + common::text::join_list(earlier.unknown);
    }
    switch (dialogs.choose("Facturas ya emitidas", text, {"Omitir", "Emitir todas", "Cancelar"}, 0,
                           details)) {
    case 0:
        return facturador::EarlierChoice::Skip;
    case 1:
        return facturador::EarlierChoice::SendAll;
    default:
        return facturador::EarlierChoice::Cancel;
    }
}

// The invoices the journal held when their turn came, as the guard names them.
std::string taken_sentence(const facturador::RunOutcome& outcome) {
    const std::size_t n = outcome.taken_issued.size() + outcome.taken_in_flight.size();
    if (n == 0) {
        return {};
    }
    std::string text = "\nNo se enviaron " + std::to_string(n) +
                       " facturas que el registro de emisiones ya tenía al llegar su turno (";
    if (!outcome.taken_issued.empty()) {
        text += "ya emitida: " + common::text::join_list(outcome.taken_issued);
    }
    if (!outcome.taken_in_flight.empty()) {
        text +=
            std::string(outcome.taken_issued.empty() ? "" : "; ") +
            "en curso / resultado desconocido: " + common::text::join_list(outcome.taken_in_flight);
    }
    return text + ").";
}

} // namespace

void generate_invoices(MainWindowState& state, Dialogs& dialogs, RunHost* host) {
    TemporaryCsv temporary;
    std::string input;
    if (!state.excel_path().empty()) {
        try {
            BusyGuard busy(dialogs);
            // A name of this run's own: another window's conversion cannot replace it.
            {
                common::SignalsHeld held; // registered before a signal can end the process
                // The process id in the name tells the next run whether it is a leftover.
                input = common::fs::create_unique_file(facturador::conversion_prefix(), ".csv");
                temporary.adopt(input);
            }
            sheet::excel_to_csv_file(state.excel_path(), input, sheet::conversion_column_range());
        } catch (const std::exception& e) {
            dialogs.notice(NoticeKind::Error, "Error",
                           std::string("Error al procesar Excel: ") + e.what());
            return;
        }
    } else if (!state.csv_path().empty()) {
        input = state.csv_path();
    } else {
        dialogs.notice(NoticeKind::Error, "Error", "Por favor, seleccione un archivo CSV o Excel.");
        return;
    }

    if (state.token() == kTokenPlaceholder || state.sign() == kSignPlaceholder) {
        dialogs.notice(NoticeKind::Error, "Error",
                       "No hay Token y Sign válidos. Use \"Refrescar Token y Sign\" o \"Cargar "
                       "Token y Sign desde JSON\".");
        return;
    }

    if (!dialogs.question("Confirmación", "¿Está seguro de que desea generar las facturas?")) {
        return;
    }

    // The lock file as before (older versions of the program take only it), and the working
    // folder itself, which cannot be removed from under a run: a lock file removed during a
    // run no longer lets a second run in.
    std::unique_ptr<common::fs::FileLock> lock, folder_lock;
    try {
        lock = common::fs::FileLock::try_acquire(kRunLockFile);
        if (lock) {
            folder_lock = common::fs::FileLock::try_acquire_folder(".");
        }
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error", e.what());
        return;
    }
    if (!lock || !folder_lock) {
        dialogs.notice(NoticeKind::Error, "Error", "Ya hay una emisión en curso en esta carpeta.");
        return;
    }

    std::unique_ptr<facturador::Journal> journal;
    try {
        // What a killed run left: temporary files with token and sign or the sheet go, a
        // temporary result holding a CAE is completed, for the journal to record it now.
        facturador::clear_leftovers(temporary.path());
        journal = facturador::Journal::open_for_run();
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error", e.what());
        return;
    }

    std::error_code ec;
    std::filesystem::remove(facturador::kErrorListFile, ec);
    if (ec) {
        dialogs.notice(NoticeKind::Error, "Error",
                       std::string("No se pudo borrar ") + facturador::kErrorListFile + ": " +
                           common::fs::error_text(ec.value()));
        return;
    }
    // Read on this thread: the fields are widgets of the GUI thread.
    const facturador::Credentials credentials{
        state.mail(),  state.api_key(), state.cuit_representante(),
        state.token(), state.sign(),    state.testing()};
    RunHost inline_host;
    facturador::RunOutcome outcome;
    try {
        (host != nullptr ? *host : inline_host).run(RunKind::Invoices, [&](RunMonitor& monitor) {
            facturador::ServiceSender sender(journal.get());
            facturador::RunControl control;
            control.on_invoice_starting = [&monitor](const auto& p) {
                monitor.invoice_starting(p);
            };
            control.on_invoice_finished = [&monitor](const auto& p) {
                monitor.invoice_finished(p);
            };
            control.stop_requested = [&monitor] { return monitor.stop_requested(); };
            outcome = facturador::run_invoices(
                input, credentials, sender,
                [&dialogs](const facturador::EarlierEmissions& earlier) {
                    // Possibly on a worker: the question is asked on the GUI thread.
                    auto choice = facturador::EarlierChoice::Cancel;
                    dialogs.post_and_wait([&] { choice = ask_about_earlier(dialogs, earlier); });
                    return choice;
                },
                control);
        });
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error", e.what());
        return;
    }
    if (outcome.cancelled) {
        return;
    }
    std::string skipped =
        outcome.skipped == 0
            ? ""
            : "\nSe omitieron " + std::to_string(outcome.skipped) + " facturas ya emitidas.";
    skipped += taken_sentence(outcome);
    if (outcome.stopped) {
        dialogs.notice(NoticeKind::Warning, "Emisión detenida",
                       "Se detuvo la emisión: " + std::to_string(outcome.issued) +
                           " facturas emitidas, " + std::to_string(outcome.failed) +
                           " con error y " + std::to_string(outcome.left) + " sin enviar." +
                           skipped);
    } else if (outcome.some_failed) {
        dialogs.notice(NoticeKind::Error, "Error",
                       "Error al generar algunas facturas. Revise error.txt." + skipped);
    } else {
        dialogs.notice(NoticeKind::Information, "Éxito",
                       "Facturas generadas exitosamente." + skipped);
    }
}

} // namespace actions
