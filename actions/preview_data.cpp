#include "actions/preview_data.h"

#include <exception>
#include <filesystem>

#include "actions/run_progress.h"
#include "common/error.h"
#include "common/fs.h"

namespace actions {

namespace {

const char* const kLoadFailure = "Error al cargar datos para previsualización:\n";

} // namespace

void Dialogs::open_preview(PreviewData&&) {
    throw common::Error("Esta interfaz no puede abrir ventanas de previsualización.");
}

std::optional<PreviewData> load_preview_data(const std::string& path, bool is_workbook,
                                             Dialogs& dialogs) {
    PreviewData data;
    bool no_data = false;
    try {
        // A large sheet takes a second or so; the guard ends before any notice.
        BusyGuard busy(dialogs);
        data.source_name = std::filesystem::path(path).filename().string();
        data.table = sheet::load_sheet_table(path, is_workbook);
        no_data = data.table.empty();
        if (!no_data) {
            data.filter = sheet::apply_facturar_filter(data.table);
        }
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error", std::string(kLoadFailure) + e.what());
        return std::nullopt;
    }
    if (no_data) {
        dialogs.notice(NoticeKind::Warning, "Advertencia", "El archivo no contiene datos.");
        return std::nullopt;
    }
    if (data.filter.has_column && data.table.rows.empty()) {
        dialogs.notice(NoticeKind::Warning, "Advertencia", "No hay registros con 'Facturar' = SI.");
        return std::nullopt;
    }
    return data;
}

void preview_data(MainWindowState& state, Dialogs& dialogs) {
    const std::string excel = state.excel_path();
    const std::string csv = state.csv_path();
    if (excel.empty() && csv.empty()) {
        dialogs.notice(NoticeKind::Error, "Error",
                       "Por favor, seleccione primero un archivo CSV o Excel.");
        return;
    }
    const bool is_workbook = !excel.empty();
    std::optional<PreviewData> data =
        load_preview_data(is_workbook ? excel : csv, is_workbook, dialogs);
    if (!data) {
        return;
    }
    try {
        BusyGuard busy(dialogs); // the window computes its summaries while it is built
        dialogs.open_preview(std::move(*data));
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error", std::string(kLoadFailure) + e.what());
    }
}

void export_preview_csv(const sheet::SheetTable& table, Dialogs& dialogs) {
    const std::string path = dialogs.save_file({{"CSV files", "*.csv"}, {"All files", "*.*"}},
                                               ".csv", "preview_export.csv");
    if (path.empty()) {
        return;
    }
    try {
        // The pipe CSV that write_pipe_csv writes, owner-only: it holds client data.
        common::fs::write_file_atomic(path, sheet::to_pipe_csv(table), common::fs::Mode::OwnerOnly);
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error",
                       std::string("Error al exportar datos:\n") + e.what());
        return;
    }
    dialogs.notice(NoticeKind::Information, "Éxito", "Datos exportados a:\n" + path);
}

} // namespace actions
