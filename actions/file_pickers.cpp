// The file picking actions declared in actions/file_pickers.h.

#include "actions/file_pickers.h"

namespace actions {

namespace {

using PathSetter = void (MainWindowState::*)(const std::string&);

// Asks for a sheet of one kind (`kind`: "CSV", "Excel"); one chosen replaces the sheet of the
// other kind, so that the run has one sheet.
void select_sheet(MainWindowState& state, Dialogs& dialogs, const FileFilter& filter,
                  const std::string& kind, PathSetter set_chosen, PathSetter set_other) {
    std::string path = dialogs.open_file({filter});
    (state.*set_chosen)(path);
    if (!path.empty()) {
        (state.*set_other)("");
        dialogs.notice(NoticeKind::Information, "Archivo seleccionado",
                       "Archivo " + kind + " seleccionado: " + path);
    }
}

} // namespace

void select_csv(MainWindowState& state, Dialogs& dialogs) {
    select_sheet(state, dialogs, {"CSV files", "*.csv"}, "CSV", &MainWindowState::set_csv_path,
                 &MainWindowState::set_excel_path);
}

void select_excel(MainWindowState& state, Dialogs& dialogs) {
    select_sheet(state, dialogs, {"Excel files", "*.xlsx"}, "Excel",
                 &MainWindowState::set_excel_path, &MainWindowState::set_csv_path);
}

void select_logo(MainWindowState& state, Dialogs& dialogs) {
    std::string path = dialogs.open_file({{"PNG files", "*.png"}, {"Image files", "*.jpg;*.jpeg"}});
    state.set_logo_path(path);
    if (!path.empty()) {
        dialogs.notice(NoticeKind::Information, "Logo seleccionado", "Logo seleccionado: " + path);
    }
}

void open_web_page(Dialogs& dialogs, const std::string& url) {
    if (!dialogs.open_url(url)) {
        dialogs.notice(NoticeKind::Warning, "Navegador no disponible",
                       "No se pudo abrir el navegador. Abra esta dirección a mano:\n" + url);
    }
}

} // namespace actions
