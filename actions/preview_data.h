#pragma once

#include <optional>
#include <string>

#include "actions/main_window.h"
#include "sheet/preview.h"
#include "sheet/sheet.h"

namespace actions {

// What one preview window shows and owns: the sheet after the "Facturar" filter.
struct PreviewData {
    std::string source_name; // the source file's name without its folder: "ventas.xlsx"
    sheet::SheetTable table;
    sheet::FacturarFilter filter;
};

// Loads the workbook or pipe CSV at `path` and applies the "Facturar" filter. Shows the
// notice and returns nullopt when there is nothing to preview:
//   load failure    Error / "Error al cargar datos para previsualización:\n{reason}"
//   no rows/columns Advertencia / "El archivo no contiene datos."
//   no row kept     Advertencia / "No hay registros con 'Facturar' = SI."
std::optional<PreviewData> load_preview_data(const std::string& path, bool is_workbook,
                                             Dialogs& dialogs);

// "Previsualizar Datos": previews the selected workbook (preferred) or pipe CSV in a new
// preview window. Without a selected file: Error / "Por favor, seleccione primero un archivo
// CSV o Excel.". A window that fails while being built gives the load error notice.
void preview_data(MainWindowState& state, Dialogs& dialogs);

// "Exportar CSV Completo": asks for a destination ("preview_export.csv", ".csv") and writes
// `table` there as pipe CSV through the atomic writer, owner-only (0600, it holds client
// data), every row and column. Cancelled: nothing.
// Success: Éxito / "Datos exportados a:\n{path}"; failure: Error / "Error al exportar
// datos:\n{reason}" and any file already at the destination is left as it was.
void export_preview_csv(const sheet::SheetTable& table, Dialogs& dialogs);

} // namespace actions
