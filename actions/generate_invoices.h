#pragma once

#include "actions/main_window.h"
#include "actions/run_progress.h"

namespace actions {

// Lock file held in the working folder by an invoice run, from its confirmation to its end.
inline constexpr const char* kRunLockFile = ".quenfa-emision.lock";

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
void generate_invoices(MainWindowState& state, Dialogs& dialogs, RunHost* host = nullptr);

} // namespace actions
