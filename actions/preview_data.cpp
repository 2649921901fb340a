// The preview action and the preview's CSV export, declared in actions/preview_data.h.

#include "actions/preview_data.h"

#include "actions/run_progress.h"
#include "actions/validate_sheet.h"
#include "common/error.h"
#include "common/fs.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace actions {

namespace {

const char* const kLoadFailure = "Error al cargar datos para previsualización:\n";

} // namespace

// Both containers must have the same length and order: operator[] uses one index for the two
// without a bounds check, and size() looks at the problems alone.
PreviewProblems::PreviewProblems(facturador::ProblemList problems,
                                 std::vector<std::size_t> table_rows)
    : problems_(std::move(problems)), table_rows_(std::move(table_rows)) {}

// Builds the pair on each call, turning the kNoRow mark into nullopt so that callers never see it.
// The index must be below size().
PreviewProblem PreviewProblems::operator[](std::size_t index) const {
    PreviewProblem problem{problems_[index], std::nullopt};
    if (table_rows_[index] != kNoRow) {
        problem.table_row = table_rows_[index];
    }
    return problem;
}

PreviewValidation place_problems(facturador::Validation validation,
                                 const sheet::FacturarFilter& filter, std::size_t rows_before) {
    PreviewValidation placed;
    placed.done = true;
    // The counts and the journal text are read while the validation is still whole; its problem
    // list is moved out at the end.
    placed.errors = validation.errors();
    placed.warnings = validation.warnings();
    placed.journal_unavailable = journal_unavailable_text(validation);
    facturador::ProblemList& problems = validation.problems;
    // Sorting has to come before the rows are worked out, because table_rows is matched to the
    // problems by index alone.
    problems.errors_first();
    std::vector<std::size_t> table_rows(problems.size(), PreviewProblems::kNoRow);
    for (std::size_t i = 0; i < problems.size(); ++i) {
        const std::size_t position = problems[i].position;
        // Testing for a position below 2 first also keeps the unsigned subtraction from wrapping.
        // With rows_before = 3, positions 2, 3 and 4 give source rows 0, 1 and 2; position 5 is
        // past the end and keeps kNoRow.
        if (position < 2 || position - 2 >= rows_before) {
            continue;
        }
        const std::size_t source_row = position - 2;
        if (!filter.has_column) {
            table_rows[i] = source_row;
        } else {
            // The binary search needs kept_rows in ascending order; the index of a source row in
            // it is its row in the filtered table. With {0, 3, 5}, position 5 is source row 3 and
            // gives table row 1, while position 4 is source row 2, finds 3 instead and keeps
            // kNoRow.
            const auto& kept = filter.kept_rows;
            const auto it = std::lower_bound(kept.begin(), kept.end(), source_row);
            if (it != kept.end() && *it == source_row) {
                table_rows[i] = static_cast<std::size_t>(it - kept.begin());
            }
        }
    }
    placed.problems = PreviewProblems(std::move(problems), std::move(table_rows));
    return placed;
}

// Default for front ends without preview windows; preview_data makes this call inside its try
// block.
void Dialogs::open_preview(PreviewData&&) {
    throw common::Error("Esta interfaz no puede abrir ventanas de previsualización.");
}

std::optional<PreviewData> load_preview_data(const std::string& path, bool is_workbook,
                                             Dialogs& dialogs, bool validate) {
    PreviewData data;
    // Carries the result out of the try block, so the warning is shown after the busy guard has
    // ended.
    bool no_data = false;
    try {
        // A large sheet takes a second or so; the guard ends before any notice.
        BusyGuard busy(dialogs);
        data.source_name = std::filesystem::path(path).filename().string();
        // A pipe CSV to be checked is read once, for its table and for its check.
        std::string bytes;
        if (validate && !is_workbook) {
            // The same bytes feed the table and, later, the check, so both describe the same
            // content even if the file changes on disk in between.
            bytes = common::fs::read_file(path);
            data.table = sheet::load_pipe_csv_text(bytes);
        } else {
            // Only a workbook takes the column range from the settings; a pipe CSV gets here when
            // no check was asked for.
            data.table = sheet::load_sheet_table(
                path,
                is_workbook ? std::optional(sheet::column_range_from_settings()) : std::nullopt);
        }
        // Taken before the filter runs, so a sheet with no data and a sheet whose rows were all
        // filtered out get different warnings.
        no_data = data.table.empty();
        if (!no_data) {
            std::optional<facturador::Validation> validation;
            if (validate) {
                // A workbook is checked as the table just read, before the filter drops rows:
                // the very text its conversion would give the run. A pipe CSV is checked as
                // the file the run reads.
                try {
                    validation = is_workbook ? validate_workbook_table(data.table)
                                             : validate_sheet_text(std::move(bytes));
                } catch (const std::exception& e) {
                    // The optional stays empty, so place_problems is skipped; its result would
                    // replace the whole validation and lose this reason. The preview goes on with
                    // done still false.
                    data.validation.failure = e.what();
                }
            }
            // Must be read before the filter shortens the table: problem positions count the rows
            // as loaded.
            const std::size_t rows_before = data.table.rows.size();
            data.filter = sheet::apply_facturar_filter(data.table);
            if (validation) {
                data.validation = place_problems(std::move(*validation), data.filter, rows_before);
            }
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
    // The workbook wins when both paths are set.
    const bool is_workbook = !excel.empty();
    std::optional<PreviewData> data =
        load_preview_data(is_workbook ? excel : csv, is_workbook, dialogs, true);
    // The loader has already shown its notice, so nothing more is said here.
    if (!data) {
        return;
    }
    try {
        // A second guard is needed because the loader's own ended when it returned. This one is
        // also gone before the catch block shows its notice.
        BusyGuard busy(dialogs); // the window computes its summaries while it is built
        dialogs.open_preview(std::move(*data));
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error", std::string(kLoadFailure) + e.what());
    }
}

void export_preview_csv(const sheet::SheetTable& table, Dialogs& dialogs) {
    const std::string path = dialogs.save_file({{"CSV files", "*.csv"}, {"All files", "*.*"}},
                                               ".csv", "preview_export.csv");
    // An empty path means the dialog was cancelled.
    if (path.empty()) {
        return;
    }
    try {
        // The pipe CSV that write_pipe_csv writes, owner-only: it holds client data.
        common::fs::write_file_atomic(path, sheet::to_pipe_csv(table), common::fs::Mode::OwnerOnly);
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error",
                       std::string("Error al exportar datos:\n") + e.what());
        // Leaves here so that a failed write is not followed by the success notice.
        return;
    }
    dialogs.notice(NoticeKind::Information, "Éxito", "Datos exportados a:\n" + path);
}

} // namespace actions
