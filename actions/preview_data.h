// The preview action: the sheet loaded, checked and filtered, and handed to the preview window.

#pragma once

#include "actions/front_end.h"
#include "facturador/validation.h"
#include "sheet/preview.h"
#include "sheet/sheet.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace actions {

// One problem of the previewed sheet, with where the preview shows its row.
struct PreviewProblem {
    facturador::ProblemView problem;
    // The problem's row in the preview table (after the "Facturar" filter); nullopt when the
    // problem is about the header or the whole sheet, or its row was filtered out.
    std::optional<std::size_t> table_row;
};

// The problems of the previewed sheet in the preview's order, each with its table row.
class PreviewProblems {
public:
    using const_iterator = facturador::IndexIterator<PreviewProblems, PreviewProblem>;
    using iterator = const_iterator;
    using value_type = PreviewProblem;

    PreviewProblems() = default;
    // `table_rows` has one entry per problem: its table row, or kNoRow.
    PreviewProblems(facturador::ProblemList problems, std::vector<std::size_t> table_rows);
    static constexpr std::size_t kNoRow = ~std::size_t{0};

    PreviewProblem operator[](std::size_t index) const;
    std::size_t size() const { return problems_.size(); }
    bool empty() const { return problems_.empty(); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, problems_.size()}; }

private:
    facturador::ProblemList problems_;
    std::vector<std::size_t> table_rows_;
};

// The check of the previewed sheet before an invoice run, made once when it is loaded.
struct PreviewValidation {
    bool done = false;   // false: not asked for, or `failure` says why not
    std::string failure; // Spanish reason when the check could not be made
    // When the check was made without the emission journal: why, and what is not warned
    // about (journal_unavailable_text).
    std::string journal_unavailable;
    PreviewProblems problems; // every error first, then the warnings; by row within
    std::size_t errors = 0;
    std::size_t warnings = 0;
};

// What one preview window shows and owns: the sheet after the "Facturar" filter.
struct PreviewData {
    std::string source_name; // the source file's name without its folder: "ventas.xlsx"
    sheet::SheetTable table;
    sheet::FacturarFilter filter;
    PreviewValidation validation;
};

// Loads the workbook or pipe CSV at `path` and applies the "Facturar" filter. Shows the
// notice and returns nullopt when there is nothing to preview:
//   load failure    Error / "Error al cargar datos para previsualización:\n{reason}"
//   no rows/columns Advertencia / "El archivo no contiene datos."
//   no row kept     Advertencia / "No hay registros con 'Facturar' = SI."
// With `validate`, the sheet is also checked the way an invoice run in the current folder
// would read it (actions/validate_sheet.h): the pipe CSV as it stands on disk, or the
// workbook's table before the filter. A check that cannot be made (an unreadable journal)
// leaves its reason in `validation.failure` and the preview goes on.
std::optional<PreviewData> load_preview_data(const std::string& path, bool is_workbook,
                                             Dialogs& dialogs, bool validate = false);

// The problems of `validation` ordered for the preview (errors first, then by row; the order
// found within those) and placed in the preview table that `filter` left of `rows_before`
// rows: the problem at sheet position p (header 1) is on source row p - 2.
PreviewValidation place_problems(facturador::Validation validation,
                                 const sheet::FacturarFilter& filter, std::size_t rows_before);

// "Previsualizar Datos": previews the selected workbook (preferred) or pipe CSV, checked as
// above, in a new preview window. Without a selected file: Error / "Por favor, seleccione primero
// un archivo CSV o Excel.". A window that fails while being built gives the load error notice.
void preview_data(MainWindowState& state, Dialogs& dialogs);

// "Exportar CSV Completo": asks for a destination ("preview_export.csv", ".csv") and writes
// `table` there as pipe CSV through the atomic writer, owner-only (0600, it holds client
// data), every row and column. Cancelled: nothing.
// Success: Éxito / "Datos exportados a:\n{path}"; failure: Error / "Error al exportar
// datos:\n{reason}" and any file already at the destination is left as it was.
void export_preview_csv(const sheet::SheetTable& table, Dialogs& dialogs);

} // namespace actions
