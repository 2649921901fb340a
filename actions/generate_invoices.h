#pragma once

#include "actions/main_window.h"

namespace actions {

// Lock file held in the working folder by an invoice run, from its confirmation to its end.
inline constexpr const char* kRunLockFile = ".quenfa-emision.lock";

// "Generar Facturas": prepares the input (the selected pipe CSV, or the workbook converted
// to a temporary owner-only pipe CSV of this run's own), refuses the placeholder credentials,
// asks for confirmation, takes the folder's run lock (one run at a time per folder), deletes
// a stale "error.txt", runs the invoices with the window's fields as they stand and reports
// the outcome. The temporary CSV is removed whatever happens once it was made.
void generate_invoices(MainWindowState& state, Dialogs& dialogs);

} // namespace actions
