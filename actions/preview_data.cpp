#include "actions/preview_data.h"

#include "actions/run_progress.h"
#include "actions/validate_sheet.h"
#include "common/error.h"
#include "common/fs.h"

#include <algorithm>
#include <exception>
#include <filesystem>

namespace actions {

namespace {

const char* const kLoadFailure = "Error al cargar datos para previsualización:\n";

} // namespace

PreviewValidation place_problems(facturador::Validation validation,
                                 const sheet::FacturarFilter& filter, std::size_t rows_before) {
    using Severity = facturador::Problem::Severity;
    PreviewValidation placed;
    placed.done = true;
    placed.errors = validation.errors();
    placed.warnings = validation.warnings();
    auto place = [&](facturador::Problem&& problem) {
        std::optional<std::size_t> row;
        if (problem.position >= 2 && problem.position - 2 < rows_before) {
            const std::size_t source_row = problem.position - 2;
            if (!filter.has_column) {
                row = source_row;
            } else {
                const auto& kept = filter.kept_rows;
                const auto it = std::lower_bound(kept.begin(), kept.end(), source_row);
                if (it != kept.end() && *it == source_row) {
                    row = static_cast<std::size_t>(it - kept.begin());
                }
            }
        }
        placed.problems.push_back(PreviewProblem{std::move(problem), row});
    };
    // Errors are placed as they come and warnings wait in their order; each problem leaves its
    // list as it is placed, so the blocks it frees take the placed ones (a sheet wrong on every
    // row has several hundred thousand).
    std::deque<facturador::Problem>& source = validation.problems;
    std::deque<facturador::Problem> warnings;
    while (!source.empty()) {
        if (source.front().severity == Severity::Error) {
            place(std::move(source.front()));
        } else {
            warnings.push_back(std::move(source.front()));
        }
        source.pop_front();
    }
    while (!warnings.empty()) {
        place(std::move(warnings.front()));
        warnings.pop_front();
    }
    return placed;
}

void Dialogs::open_preview(PreviewData&&) {
    throw common::Error("Esta interfaz no puede abrir ventanas de previsualización.");
}

std::optional<PreviewData> load_preview_data(const std::string& path, bool is_workbook,
                                             Dialogs& dialogs, bool validate) {
    PreviewData data;
    bool no_data = false;
    try {
        // A large sheet takes a second or so; the guard ends before any notice.
        BusyGuard busy(dialogs);
        data.source_name = std::filesystem::path(path).filename().string();
        data.table = sheet::load_sheet_table(path, is_workbook);
        no_data = data.table.empty();
        if (!no_data) {
            std::optional<facturador::Validation> validation;
            if (validate) {
                // A workbook is checked as the table just read, before the filter drops rows:
                // the very text its conversion would give the run. A pipe CSV is checked as
                // the file the run reads.
                try {
                    validation = is_workbook ? validate_workbook_table(data.table)
                                             : validate_sheet_file(path);
                } catch (const std::exception& e) {
                    data.validation.failure = e.what();
                }
            }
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
    const bool is_workbook = !excel.empty();
    std::optional<PreviewData> data =
        load_preview_data(is_workbook ? excel : csv, is_workbook, dialogs, true);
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
