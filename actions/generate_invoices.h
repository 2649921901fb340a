#pragma once

#include "actions/front_end.h"
#include "actions/run_progress.h"
#include "facturador/validation.h"

#include <cstddef>
#include <functional>
#include <optional>

namespace actions {

// "Generar Facturas": prepares the input (the selected pipe CSV, or the workbook converted
// to a temporary owner-only pipe CSV of this run's own), refuses the placeholder credentials,
// asks for confirmation, takes the folder's run lock (one run at a time per folder), deletes
// a stale "error.txt", runs the invoices with the window's fields as they stand and reports
// the outcome. The temporary CSV is removed whatever happens once it was made.
//
// The workbook conversion runs under a busy cursor. Everything up to the lock is done on
// the calling (GUI) thread; the run itself goes to `host` (nullptr: right here, unwatched),
// which may run it on a worker: the question about invoices issued before is then asked
// through dialogs.post_and_wait, and the end notice is shown back on the calling thread once
// the run is over. A run stopped through the monitor ends with the warning "Emisión
// detenida" / "Se detuvo la emisión: {issued} facturas emitidas, {failed} con error y {left}
// sin enviar." instead of the end notice.
//
// Before the question the sheet is checked as the preview's "Validación" tab checks it; the
// question names the file, the environment, the invoices, the represented taxpayers, the
// total and the counts of errors and warnings. Every end notice names the environment, the
// counts (emitidas, rechazadas, con resultado desconocido, omitidas, sin enviar) and the
// results folder, relative to the working folder.
//
// The run keeps up to `parallel` invoices in flight at once (facturador::run_invoices); an
// EMISION_PARALELA that cannot be read is an error notice before anything is converted or
// sent.
struct InvoiceRunOptions {
    // quenfa-cli: a sheet whose check finds errors is refused (nothing is sent); the errors go
    // to on_refused before the error notice.
    bool refuse_errors = false;
    std::function<void(const facturador::Validation&)> on_refused;
    // "Emitir todas" is asked once more when it would issue again invoices that have a CAE
    // (false: quenfa-cli --emitir-todas, an explicit choice).
    bool confirm_send_all = true;
    // How many invoices are in flight at once, of different numbering series (quenfa-cli
    // --paralelo); unset: the setting EMISION_PARALELA (absent or blank: 1).
    std::optional<std::size_t> parallel;
};

// EMISION_PARALELA as a number of invoices in flight (absent or blank: 1). Throws
// common::Error with a Spanish text saying what to write when it is not a whole number from 1
// to 8.
std::size_t parallel_from_settings();

void generate_invoices(MainWindowState& state, Dialogs& dialogs, RunHost* host = nullptr,
                       const InvoiceRunOptions& options = {});

} // namespace actions
