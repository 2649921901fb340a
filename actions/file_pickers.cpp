#include "actions/file_pickers.h"

namespace actions {

void select_csv(MainWindowState& state, Dialogs& dialogs) {
    std::string path = dialogs.open_file({{"CSV files", "*.csv"}});
    state.set_csv_path(path);
    if (!path.empty()) {
        state.set_excel_path("");
        dialogs.notice(NoticeKind::Information, "Archivo seleccionado",
                       "Archivo CSV seleccionado: " + path);
    }
}

void select_excel(MainWindowState& state, Dialogs& dialogs) {
    std::string path = dialogs.open_file({{"Excel files", "*.xlsx"}});
    state.set_excel_path(path);
    if (!path.empty()) {
        state.set_csv_path("");
        dialogs.notice(NoticeKind::Information, "Archivo seleccionado",
                       "Archivo Excel seleccionado: " + path);
    }
}

void select_logo(MainWindowState& state, Dialogs& dialogs) {
    std::string path = dialogs.open_file({{"PNG files", "*.png"}, {"Image files", "*.jpg;*.jpeg"}});
    state.set_logo_path(path);
    if (!path.empty()) {
        dialogs.notice(NoticeKind::Information, "Logo seleccionado", "Logo seleccionado: " + path);
    }
}

} // namespace actions
