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

void open_web_page(Dialogs& dialogs, const std::string& url) {
    if (!dialogs.open_url(url)) {
        dialogs.notice(NoticeKind::Warning, "Navegador no disponible",
                       "No se pudo abrir el navegador. Abra esta dirección a mano:\n" + url);
    }
}

} // namespace actions
