// The buttons that pick the input sheet and the logo, and the one that opens a web page.

#pragma once

#include "actions/front_end.h"

namespace actions {

// "Seleccionar CSV": the answer replaces csv_path; a chosen file clears excel_path.
void select_csv(MainWindowState& state, Dialogs& dialogs);
// "Seleccionar Excel": the answer replaces excel_path; a chosen file clears csv_path.
void select_excel(MainWindowState& state, Dialogs& dialogs);
// "Seleccionar logo": the answer replaces logo_path.
void select_logo(MainWindowState& state, Dialogs& dialogs);

// "Donar" and "Ir a la página web": opens `url` in the default web browser; when none could
// be opened, the warning "Navegador no disponible" gives the address to open by hand.
void open_web_page(Dialogs& dialogs, const std::string& url);

} // namespace actions
