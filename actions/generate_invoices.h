#pragma once

#include "actions/main_window.h"

namespace actions {

// "Generar Facturas": prepares the input (the selected pipe CSV, or the workbook converted
// to "temp_from_excel.csv"), asks for confirmation, deletes a stale "error.txt", runs the
// invoices with the window's fields as they stand and reports the outcome. The temporary CSV
// is removed whatever happens once it was made.
void generate_invoices(MainWindowState& state, Dialogs& dialogs);

} // namespace actions
