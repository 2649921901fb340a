// "Generar Facturas": the sheet to send, the check and the confirmation, the run's locks,
// journal and credentials, the run, and its end notice, each step telling its own failure.

#include "actions/generate_invoices.h"

#include "actions/credentials.h"
#include "actions/startup.h"
#include "actions/validate_sheet.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/removal_on_signal.h"
#include "common/setting_keys.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/working_folder.h"
#include "facturador/invoicing_client.h"
#include "facturador/journal/journal.h"
#include "facturador/leftovers.h"
#include "sheet/preview.h"
#include "sheet/sheet.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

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
facturador::EarlierChoice
ask_about_earlier(Dialogs& dialogs, const facturador::EarlierEmissions& earlier, bool testing) {
    const std::string text =
        std::to_string(earlier.issued.size()) + " de las " + std::to_string(earlier.total) +
        " facturas ya fueron emitidas con CAE y " + std::to_string(earlier.unknown.size()) +
        " quedaron sin respuesta en una ejecución anterior (mismo CUIT, receptor, fecha, "
        "importes e ítems). ¿Omitirlas y emitir solo las nuevas?\nAmbiente: " +
        common::working_folder::environment_name(testing);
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

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "Emitir todas" sends invoices that already have a CAE once more: asked again, "No" first.
bool confirm_send_all(Dialogs& dialogs, const facturador::EarlierEmissions& earlier, bool testing) {
    std::string text =
        "Ambiente: " + std::string(common::working_folder::environment_name(testing)) +
        "\nSe emitirán por segunda vez " +
        plural(earlier.issued.size(), "factura que ya tiene CAE", "facturas que ya tienen CAE");
    if (!earlier.unknown.empty()) {
        text += " y otra vez " + plural(earlier.unknown.size(), "factura que quedó sin respuesta",
                                        "facturas que quedaron sin respuesta");
    }
    text += ". ¿Emitirlas igual?";
    return dialogs.question("Emitir todas", text);
}

// The question before a run: the question itself, then what would be sent, checked with the
// code of the preview's "Validación" tab.
std::string confirmation_text(const std::string& file, bool testing,
                              const std::optional<facturador::Validation>& check,
                              const std::string& check_failure) {
    std::string text = "¿Está seguro de que desea generar las facturas?\nArchivo: " + file +
                       "\nAmbiente: " + common::working_folder::environment_name(testing);
    if (!check) {
        return text + "\nNo se pudo revisar la planilla antes de emitir: " + check_failure;
    }
    text += "\nFacturas: " + std::to_string(check->invoices) + " de " +
            plural(check->taxpayers, "representado", "representados") + "\nImporte total: $ " +
            sheet::format_number_with_separators(check->total) +
            "\nRevisión: " + plural(check->errors(), "error", "errores") + " y " +
            plural(check->warnings(), "advertencia", "advertencias");
    if (const std::string unavailable = journal_unavailable_text(*check); !unavailable.empty()) {
        text += "\n" + unavailable;
    }
    if (check->errors() > 0) {
        text += "\nLa planilla tiene " + plural(check->errors(), "error", "errores") +
                " (vea Previsualizar Datos → Validación). ¿Emitir igual?";
    }
    return text;
}

// What a run came to, counted from what it reported.
struct Tally {
    std::size_t issued = 0;
    std::size_t rejected = 0;
    std::size_t unknown = 0;
    std::size_t skipped = 0;         // left out at the question
    std::size_t skipped_unknown = 0; // of those, left without an answer by an earlier run
    std::size_t taken = 0;           // held by another run's claim when their turn came
    std::size_t left = 0;
};

// The lines under the first one of every end notice: environment, counts, results folder.
// The invoices left out because an earlier run got no answer, and those another run took,
// are counted apart: neither is known to be issued.
std::string tally_lines(const Tally& t, bool testing) {
    namespace wf = common::working_folder;
    std::string skipped = std::to_string(t.skipped);
    if (t.skipped_unknown > 0) {
        skipped += " (ya emitidas: " + std::to_string(t.skipped - t.skipped_unknown) +
                   ", sin respuesta: " + std::to_string(t.skipped_unknown) + ")";
    }
    const std::string taken =
        t.taken == 0 ? "" : ", tomadas por otra emisión: " + std::to_string(t.taken);
    return std::string("\nAmbiente: ") + wf::environment_name(testing) +
           "\nEmitidas: " + std::to_string(t.issued) +
           ", rechazadas: " + std::to_string(t.rejected) +
           ", con resultado desconocido: " + std::to_string(t.unknown) + ", omitidas: " + skipped +
           taken + ", sin enviar: " + std::to_string(t.left) + ".\nResultados en " +
           wf::in(testing, wf::kResultsFolder) + "/";
}

// Why a run that went to its end issued nothing: the sheet had nothing to send, or its
// invoices were issued before, left without an answer before, or taken by another run.
std::string nothing_issued_text(const Tally& t) {
    const std::size_t issued_before = t.skipped - t.skipped_unknown;
    const std::size_t kinds =
        (issued_before > 0 ? 1 : 0) + (t.skipped_unknown > 0 ? 1 : 0) + (t.taken > 0 ? 1 : 0);
    const std::string lead = "No se emitió ninguna factura: ";
    if (kinds == 0) {
        return lead + "la planilla no tiene facturas para emitir.";
    }
    if (kinds == 1) {
        // Every invoice of the sheet is of the one kind.
        if (issued_before > 0) {
            return lead + (issued_before == 1
                               ? std::string("la única ya estaba emitida.")
                               : "las " + std::to_string(issued_before) + " ya estaban emitidas.");
        }
        if (t.skipped_unknown > 0) {
            return lead +
                   (t.skipped_unknown == 1
                        ? std::string("la única quedó sin respuesta en una ejecución anterior")
                        : "las " + std::to_string(t.skipped_unknown) +
                              " quedaron sin respuesta en una ejecución anterior") +
                   " (verificar en el servicio).";
        }
        return lead + (t.taken == 1 ? std::string("la única fue tomada por otra emisión.")
                                    : "las " + std::to_string(t.taken) +
                                          " fueron tomadas por otra emisión.");
    }
    std::vector<std::string> parts;
    if (issued_before > 0) {
        parts.push_back(plural(issued_before, "ya estaba emitida", "ya estaban emitidas"));
    }
    if (t.skipped_unknown > 0) {
        parts.push_back(plural(t.skipped_unknown, "quedó sin respuesta en una ejecución anterior",
                               "quedaron sin respuesta en una ejecución anterior") +
                        " (verificar en el servicio)");
    }
    if (t.taken > 0) {
        parts.push_back(
            plural(t.taken, "fue tomada por otra emisión", "fueron tomadas por otra emisión"));
    }
    std::string text = lead + parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) {
        text += (i + 1 == parts.size() ? " y " : ", ") + parts[i];
    }
    return text + ".";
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

// EMISION_PARALELA (or the option that stands for it), read before anything is converted or
// sent: a value that cannot be read is said at once.
std::optional<std::size_t> parallel_or_notice(Dialogs& dialogs, const InvoiceRunOptions& options) {
    try {
        return options.parallel ? *options.parallel : parallel_from_settings();
    } catch (const common::Error& e) {
        dialogs.notice(NoticeKind::Error, "Error", e.what());
        return std::nullopt;
    }
}

// The sheet the run reads: the selected pipe CSV, or the workbook converted (under a busy
// cursor) to a temporary of this run's own; nullopt once the notice was shown.
std::optional<std::string> sheet_to_send(MainWindowState& state, Dialogs& dialogs,
                                         TemporaryCsv& temporary) {
    if (!state.excel_path().empty()) {
        std::string input;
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
            return std::nullopt;
        }
        return input;
    }
    if (!state.csv_path().empty()) {
        return state.csv_path();
    }
    dialogs.notice(NoticeKind::Error, "Error", "Por favor, seleccione un archivo CSV o Excel.");
    return std::nullopt;
}

// The token and sign are real ones, obtained for the environment chosen: a token obtained for
// the other environment is never sent.
bool credentials_usable(MainWindowState& state, Dialogs& dialogs) {
    if (state.token() == kTokenPlaceholder || state.sign() == kSignPlaceholder) {
        dialogs.notice(NoticeKind::Error, "Error",
                       "No hay Token y Sign válidos. Use \"Refrescar Token y Sign\" o \"Cargar "
                       "Token y Sign desde JSON\".");
        return false;
    }
    if (std::string mismatch = credentials_environment_mismatch(state); !mismatch.empty()) {
        dialogs.notice(NoticeKind::Error, "Error", mismatch);
        return false;
    }
    return true;
}

// The same check as the preview's "Validación" tab, on the very file the run reads, then the
// user's confirmation (quenfa-cli refuses a sheet with errors instead, when asked to).
bool checked_and_confirmed(MainWindowState& state, Dialogs& dialogs, const std::string& input,
                           bool testing, const InvoiceRunOptions& options) {
    std::optional<facturador::Validation> check;
    std::string check_failure;
    {
        BusyGuard busy(dialogs);
        try {
            check = validate_sheet_file(input,
                                        state.excel_path().empty()
                                            ? facturador::SheetSource::PipeCsv
                                            : facturador::SheetSource::ConvertedWorkbook,
                                        testing);
        } catch (const std::exception& e) {
            check_failure = e.what();
        }
    }
    if (check && check->errors() > 0 && options.refuse_errors) {
        if (options.on_refused) {
            options.on_refused(*check);
        }
        dialogs.notice(NoticeKind::Error, "Error",
                       "La planilla tiene " + plural(check->errors(), "error", "errores") +
                           ": no se envió nada. Corríjala o use --aun-con-errores.");
        return false;
    }
    const std::string file =
        std::filesystem::path(state.excel_path().empty() ? input : state.excel_path())
            .filename()
            .string();
    return dialogs.question("Confirmación", confirmation_text(file, testing, check, check_failure));
}

// What a run holds from its confirmation to its end, and what it sends with. Members go in
// reverse order: the journal closes before the locks are let go.
struct RunResources {
    std::unique_ptr<common::fs::FileLock> lock;
    std::unique_ptr<common::fs::FileLock> folder_lock;
    std::unique_ptr<facturador::Journal> journal;
    std::string error_list; // the failure list's path in the run's environment
    facturador::Credentials credentials;
    std::optional<std::string> api_url; // absent: the run stops at its first invoice
};

// The lock file as before (older versions of the program take only it), and the working
// folder itself, which cannot be removed from under a run: a lock file removed during a run
// no longer lets a second run in.
bool lock_folder(Dialogs& dialogs, RunResources& run) {
    try {
        run.lock = common::fs::FileLock::try_acquire(common::working_folder::kRunLockFile);
        if (run.lock) {
            run.folder_lock = common::fs::FileLock::try_acquire_folder(".");
        }
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error", e.what());
        return false;
    }
    if (!run.lock || !run.folder_lock) {
        dialogs.notice(NoticeKind::Error, "Error", "Ya hay una emisión en curso en esta carpeta.");
        return false;
    }
    return true;
}

// What a killed run left is cleared (temporary files with token and sign or the sheet go, a
// temporary result holding a CAE is completed), for the journal to record it as it opens.
bool clear_leftovers(Dialogs& dialogs, const std::string& temporary) {
    try {
        facturador::clear_leftovers(temporary);
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error", e.what());
        return false;
    }
    return true;
}

// On the run's host, where its progress shows: the journal opens, taking in the result files
// no entry names (which may be many). Throws common::Error with what failed. The failure list
// of an earlier run stays until this run sends its first invoice (the sender removes it then):
// a run that sends nothing keeps it.
void open_journal_on_host(RunResources& run, RunMonitor& monitor) {
    run.journal = facturador::open_journal(facturador::configured_journal_place(),
                                           facturador::JournalUse::Run,
                                           [&monitor](std::size_t done, std::size_t total) {
                                               monitor.results_taking_in(done, total);
                                           });
}

// The locks, the leftovers cleared, then the window's fields and the service's address;
// nullopt once the notice was shown (with the locks still held while it shows). The journal
// opens on the run's host (open_journal_on_host).
std::optional<RunResources> take_run_resources(MainWindowState& state, Dialogs& dialogs,
                                               const std::string& temporary, bool testing) {
    RunResources run;
    run.error_list = facturador::error_list_path(testing);
    if (!lock_folder(dialogs, run) || !clear_leftovers(dialogs, temporary)) {
        return std::nullopt;
    }
    // Read on this thread: the fields are widgets of the GUI thread.
    run.credentials =
        facturador::Credentials{state.mail(),  state.api_key(), state.cuit_representante(),
                                state.token(), state.sign(),    testing};
    // The service's address beside them; an absent one stops the run at its first invoice.
    run.api_url = facturador::build_api_url(
        common::settings::get(common::settings::key::kUrlFacturador.name),
        common::settings::get(common::settings::key::kEndpointFacturador));
    return std::optional<RunResources>(std::move(run));
}

// The guard's question, asked on the GUI thread (the run may be on a worker); "Emitir todas"
// is confirmed once more when asked to. `skipped` counts the invoices the user left out, and
// `skipped_unknown` those of them an earlier run left without an answer.
facturador::EarlierChoice ask_on_gui_thread(Dialogs& dialogs,
                                            const facturador::EarlierEmissions& earlier,
                                            bool testing, bool confirm, std::size_t& skipped,
                                            std::size_t& skipped_unknown) {
    auto choice = facturador::EarlierChoice::Cancel;
    dialogs.post_and_wait([&] {
        choice = ask_about_earlier(dialogs, earlier, testing);
        if (choice == facturador::EarlierChoice::SendAll && confirm && !earlier.issued.empty() &&
            !confirm_send_all(dialogs, earlier, testing)) {
            choice = facturador::EarlierChoice::Cancel;
        }
        if (choice == facturador::EarlierChoice::Skip) {
            skipped = earlier.issued.size() + earlier.unknown.size();
            skipped_unknown = earlier.unknown.size();
        }
    });
    return choice;
}

// The run's progress goes to `monitor`, and is kept in `started` / `finished` for the notice
// of a run that stops on a failure; "Detener" reaches the run through the monitor.
facturador::RunControl watched_by(RunMonitor& monitor, facturador::InvoiceProgress& started,
                                  facturador::InvoiceProgress& finished, std::size_t parallel) {
    facturador::RunControl control;
    control.on_invoice_starting = [&monitor, &started](const auto& p) {
        started = p;
        monitor.invoice_starting(p);
    };
    control.on_invoice_finished = [&monitor, &finished](const auto& p) {
        finished = p;
        monitor.invoice_finished(p);
    };
    control.on_waiting = [&monitor](const std::string& text) { monitor.invoices_waiting(text); };
    control.stop_requested = [&monitor] { return monitor.stop_requested(); };
    control.parallel = parallel;
    return control;
}

// The notice of a run stopped on a failure, with the counts of what the run reported.
void tell_stop(Dialogs& dialogs, const facturador::InvoiceStop& stop,
               const facturador::InvoiceProgress& started,
               const facturador::InvoiceProgress& finished, std::size_t skipped,
               std::size_t skipped_unknown, bool testing) {
    if (const std::optional<facturador::RunTally>& counted = stop.tally()) {
        // Counted by the run: with several invoices in flight, more than one was in hand.
        const Tally t{counted->issued, counted->rejected, counted->unknown, skipped,
                      skipped_unknown, counted->taken,    counted->left};
        dialogs.notice(NoticeKind::Error, "Error", stop.what() + tally_lines(t, testing));
        return;
    }
    // The invoices before the one in hand are counted as reported; that one by its fate. Those
    // found taken are among the finished ones that were neither issued nor rejected.
    Tally t{finished.issued,
            finished.failed,
            0,
            skipped,
            skipped_unknown,
            finished.done - finished.issued - finished.failed,
            0};
    switch (stop.fate()) {
    case facturador::InvoiceStop::Fate::Issued:
        ++t.issued;
        break;
    case facturador::InvoiceStop::Fate::Rejected:
        ++t.rejected;
        break;
    case facturador::InvoiceStop::Fate::Unknown:
        ++t.unknown;
        break;
    case facturador::InvoiceStop::Fate::NotSent:
        ++t.left;
        break;
    }
    t.left += started.total - std::max(started.position, finished.position);
    dialogs.notice(NoticeKind::Error, "Error", stop.what() + tally_lines(t, testing));
}

// Runs the invoices on `host` (nullptr: right here); nullopt once a failure was told.
std::optional<facturador::RunOutcome> run_and_tell_stops(RunHost* host, Dialogs& dialogs,
                                                         const std::string& input,
                                                         RunResources& run, std::size_t parallel,
                                                         const InvoiceRunOptions& options) {
    const bool testing = run.credentials.testing;
    RunHost inline_host;
    facturador::RunOutcome outcome;
    // What the run reported so far, for the end notice of a run that stopped on a failure.
    facturador::InvoiceProgress started;
    facturador::InvoiceProgress finished;
    std::size_t skipped = 0;
    std::size_t skipped_unknown = 0;
    try {
        (host != nullptr ? *host : inline_host).run(RunKind::Invoices, [&](RunMonitor& monitor) {
            open_journal_on_host(run, monitor);
            facturador::ServiceSender sender(run.api_url, run.journal.get());
            outcome = facturador::run_invoices(
                input, run.credentials, sender,
                [&](const facturador::EarlierEmissions& earlier) {
                    return ask_on_gui_thread(dialogs, earlier, testing, options.confirm_send_all,
                                             skipped, skipped_unknown);
                },
                watched_by(monitor, started, finished, parallel));
        });
    } catch (const facturador::InvoiceStop& stop) {
        tell_stop(dialogs, stop, started, finished, skipped, skipped_unknown, testing);
        return std::nullopt;
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error", e.what());
        return std::nullopt;
    }
    return outcome;
}

// The end notice of a run that went to its end or that the user stopped.
void end_notice(Dialogs& dialogs, const facturador::RunOutcome& outcome,
                const std::string& error_list, bool testing) {
    const Tally t{outcome.issued,
                  outcome.failed,
                  0,
                  outcome.skipped,
                  outcome.skipped_unknown,
                  outcome.taken_issued.size() + outcome.taken_in_flight.size(),
                  outcome.left};
    // The invoices the journal held when their turn came are named after the counts.
    const std::string lines = tally_lines(t, testing) + taken_sentence(outcome);
    const std::string results =
        common::working_folder::in(testing, common::working_folder::kResultsFolder);
    const char* open = "Abrir carpeta de resultados";
    if (outcome.stopped) {
        dialogs.notice_with_folder(NoticeKind::Warning, "Emisión detenida",
                                   "Se detuvo la emisión: " + std::to_string(outcome.issued) +
                                       " facturas emitidas, " + std::to_string(outcome.failed) +
                                       " con error y " + std::to_string(outcome.left) +
                                       " sin enviar." + lines,
                                   open, results);
    } else if (outcome.some_failed) {
        dialogs.notice_with_folder(
            NoticeKind::Error, "Error",
            "Error al generar algunas facturas. Revise " + error_list + "." + lines, open, results);
    } else if (outcome.issued == 0) {
        // Nothing was issued: never "exitosamente".
        dialogs.notice(NoticeKind::Information, "Emisión terminada",
                       nothing_issued_text(t) + lines);
    } else {
        dialogs.notice_with_folder(NoticeKind::Information, "Éxito",
                                   "Facturas generadas exitosamente." + lines, open, results);
    }
}

} // namespace

std::size_t parallel_from_settings() {
    const std::string text =
        common::settings::get(common::settings::key::kEmisionParalela.name).value_or("");
    if (std::optional<std::size_t> n = facturador::parse_parallel(text)) {
        return *n;
    }
    throw common::Error("El ajuste " + std::string(common::settings::key::kEmisionParalela.name) +
                        " debe ser un número entero de 1 a " +
                        std::to_string(facturador::kMaxParallel) + " (cuántas facturas se envían " +
                        "a la vez), no \"" + common::text::excerpt(text) +
                        "\". Corríjalo en .env (\"Editar variables de entorno\"). No se envió " +
                        "ninguna factura.");
}

void generate_invoices(MainWindowState& state, Dialogs& dialogs, RunHost* host,
                       const InvoiceRunOptions& options) {
    const std::optional<std::size_t> parallel = parallel_or_notice(dialogs, options);
    if (!parallel) {
        return;
    }
    TemporaryCsv temporary; // removed last, whatever happens, once it was made
    const std::optional<std::string> input = sheet_to_send(state, dialogs, temporary);
    if (!input || !credentials_usable(state, dialogs)) {
        return;
    }
    const bool testing = state.testing();
    if (!checked_and_confirmed(state, dialogs, *input, testing, options)) {
        return;
    }
    std::optional<RunResources> run = take_run_resources(state, dialogs, temporary.path(), testing);
    if (!run) {
        return;
    }
    const std::optional<facturador::RunOutcome> outcome =
        run_and_tell_stops(host, dialogs, *input, *run, *parallel, options);
    if (outcome && !outcome->cancelled) {
        end_notice(dialogs, *outcome, run->error_list, testing);
    }
}

} // namespace actions
