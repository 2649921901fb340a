// The preview's check of a sheet before an invoice run: made once at load, with the folder's
// journal, its problems ordered errors first and placed on the rows the preview table keeps.

#include "actions/preview_data.h"
#include "actions/validate_sheet.h"
#include "common/fs.h"
#include "facturador/journal/sqlite_journal.h"
#include "facturador/request_document.h"
#include "tests/support/env_guard.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/invoice_workbook.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using facturador::Problem;
using invoice_sheet::clean_row;
using Severity = facturador::Problem::Severity;

// What the preview keeps of a problem, for exact comparison.
struct Placed {
    Severity severity;
    std::optional<std::string> id;
    // Number in the sheet with the header as row 1, so the first data row is 2.
    std::size_t row;
    // Empty when the problem concerns the invoice as a whole and not one cell, as with the
    // journal's warning.
    std::optional<std::string> column;
    // Index from 0 into the filtered table. In the bad sheet, row 4 is at index 1 because row 3
    // was dropped; empty when the table has no such row.
    std::optional<std::size_t> table_row;
    bool operator==(const Placed&) const = default;
};

// Lets GoogleTest print a readable line when a comparison fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Placed& p) {
    return out << (p.severity == Severity::Error ? "error" : "warning") << " id "
               << p.id.value_or("-") << " row " << p.row << " column " << p.column.value_or("-")
               << " table row " << (p.table_row ? std::to_string(*p.table_row) : std::string("-"));
}

// Keeps the order of the problems, so comparing the vectors checks the sorting too. The message
// text is left out and is compared separately where it matters.
std::vector<Placed> placed(const actions::PreviewValidation& validation) {
    std::vector<Placed> out;
    for (const actions::PreviewProblem& p : validation.problems) {
        const Problem problem = p.problem;
        out.push_back({problem.severity, problem.id, problem.row, problem.column, p.table_row});
    }
    return out;
}

// Sheet rows 2..7: invoice 1 clean; a row not marked for invoicing; invoice 3 of a taxpayer
// whose CUIT has a wrong check digit, its second row with a quantity of 0; invoice 4 with a net
// amount that is not a number; invoice 5 clean.
std::vector<invoice_sheet::Row> bad_rows() {
    // Each row starts from a clean one and overrides the named cells, so the problems found come
    // from those overrides alone.
    return {
        clean_row({{"ID", "1"}}),
        clean_row({{"ID", "2"}, {"Facturar", "no"}}),
        clean_row({{"ID", "3"}, {"CUIT Representado", "20111111113"}}),
        clean_row({{"ID", "3"}, {"CUIT Representado", "20111111113"}, {"Cantidad", "0"}}),
        clean_row({{"ID", "4"}, {"Neto", "doce"}}),
        clean_row({{"ID", "5"}}),
    };
}

// Errors first (by row), then the warning; rows 4, 5 and 6 are the preview table's rows 1, 2
// and 3, the row not marked for invoicing being dropped.
const std::vector<Placed> kBadSheetProblems = {
    {Severity::Error, "3", 4, "CUIT Representado", 1},
    {Severity::Error, "4", 6, "Neto", 3},
    {Severity::Warning, "3", 5, "Cantidad", 2},
};

class PreviewValidation : public test_support::InTempDir {
protected:
    // The folder's own journal.
    test_support::FolderJournal folder_journal_;
    test_support::EnvGuard env_{"EXCEL_COLUMN_START", "EXCEL_COLUMN_END", "TESTING"};
    test_support::ScriptedDialogs dialogs;
    test_support::FakeMainWindow state;

    // Removes the settings before the test body runs, so the column range and the environment do
    // not depend on the calling process.
    PreviewValidation() {
        test_support::unset_setting("EXCEL_COLUMN_START");
        test_support::unset_setting("EXCEL_COLUMN_END");
        test_support::unset_setting("TESTING");
    }

    // Runs "Previsualizar Datos" and returns what the window would get.
    const actions::PreviewData& preview() {
        // The reference returned below points into dialogs.previews. It is lost when that vector
        // is cleared, and a second call needs the clearing first, because exactly one preview is
        // accepted.
        actions::preview_data(state, dialogs);
        EXPECT_TRUE(dialogs.notices.empty());
        // A fatal assertion is not possible in a function that returns a value. The failure is
        // recorded and a static empty preview is returned, so the caller still holds a valid
        // reference.
        if (dialogs.previews.size() != 1) {
            ADD_FAILURE() << "no preview";
            static const actions::PreviewData none;
            return none;
        }
        return dialogs.previews[0];
    }
};

TEST_F(PreviewValidation, PipeCsvProblemsErrorsFirstOnTheKeptRows) {
    common::fs::write_file_atomic("hoja.csv", invoice_sheet::pipe_csv(bad_rows()));
    state.csv_ = "hoja.csv";
    const actions::PreviewData& data = preview();
    ASSERT_TRUE(data.validation.done);
    EXPECT_EQ(data.validation.failure, "");
    // The wrong CUIT stands in both rows of invoice 3 but is reported once, on its first row.
    EXPECT_EQ(placed(data.validation), kBadSheetProblems);
    EXPECT_EQ(data.validation.errors, 2u);
    EXPECT_EQ(data.validation.warnings, 1u);
    // The check digit works out as 2: the weights 5, 4, 3, 2, 7, 6, 5, 4, 3, 2 over 2011111111 sum
    // to 42, 42 mod 11 is 9, and 11 - 9 is 2.
    EXPECT_EQ(data.validation.problems[0].problem.message,
              "El CUIT del representado \"20111111113\" tiene el dígito verificador equivocado "
              "(con esos primeros diez dígitos terminaría en 2): revise el número.");
    EXPECT_EQ(data.validation.problems[1].problem.message,
              "El valor \"doce\" no es un número: use solo dígitos, un signo y \",\" o \".\" como "
              "separador decimal, sin separador de miles.");
    EXPECT_EQ(data.validation.problems[2].problem.message,
              "La cantidad es 0 en una línea con importes.");
    // Six rows less the one not marked for invoicing. Rows with problems stay in the table.
    EXPECT_EQ(data.table.rows.size(), 5u);
}

// Compares against the same list as the CSV test, so a workbook must give the same row numbers and
// the same order of problems.
TEST_F(PreviewValidation, WorkbookIsCheckedAsItsConversionNumberedByPosition) {
    test_support::write_invoice_workbook("libro.xlsx", bad_rows());
    state.excel_ = "libro.xlsx";
    const actions::PreviewData& data = preview();
    ASSERT_TRUE(data.validation.done);
    EXPECT_EQ(placed(data.validation), kBadSheetProblems);
}

TEST_F(PreviewValidation, CleanSheetHasNoProblem) {
    common::fs::write_file_atomic(
        "hoja.csv", invoice_sheet::pipe_csv({clean_row({{"ID", "1"}}), clean_row({{"ID", "2"}})}));
    state.csv_ = "hoja.csv";
    const actions::PreviewData& data = preview();
    ASSERT_TRUE(data.validation.done);
    EXPECT_TRUE(data.validation.problems.empty());
    EXPECT_EQ(data.validation.errors, 0u);
    EXPECT_EQ(data.validation.warnings, 0u);
}

TEST_F(PreviewValidation, RowsAfterACellWithALineBreakStayOnTheirTableRow) {
    // The description of row 2 spans two lines, so row 3 begins on line 4: the problem is
    // still named and placed as row 3.
    common::fs::write_file_atomic(
        "hoja.csv",
        invoice_sheet::pipe_csv({clean_row({{"ID", "1"}, {"Descripcion", "dos\nlineas"}}),
                                 clean_row({{"ID", "2"}, {"Neto", "x"}})}));
    state.csv_ = "hoja.csv";
    const actions::PreviewData& data = preview();
    // The row after the two-line cell is sheet row 3 and table row 1; counting text lines would
    // have given 4.
    EXPECT_EQ(placed(data.validation), (std::vector<Placed>{{Severity::Error, "2", 3, "Neto", 1}}));
}

TEST_F(PreviewValidation, InvoicesTheJournalHoldsAreWarnedAbout) {
    // Invoice 2 is consistent in itself, 21 percent of 20 being 4,20, so the journal is the only
    // source of a warning.
    const std::vector<invoice_sheet::Row> rows = {
        clean_row({{"ID", "1"}}),
        clean_row({{"ID", "2"}, {"Neto", "20"}, {"Precio unitario", "20"}, {"IVA", "4,20"}})};
    // The same text feeds the journal entry and the sheet previewed later, so both describe the
    // same invoice.
    const std::string csv = invoice_sheet::pipe_csv(rows);
    {
        // An earlier run in this folder issued invoice 2.
        facturador::InvoiceTable table = facturador::read_invoice_records_from_text(csv);
        // Lives in an inner block so that the journal is released before the preview runs.
        auto journal = facturador::sqlite_journal::open_for_run();
        for (auto& [id, record] : table) {
            if (id != "2") {
                continue;
            }
            const auto document = facturador::build_request_document(record, "t", "s", false);
            // The sending has to be recorded first, because it returns the entry to which the
            // answer is attached.
            const auto entry = journal->record_sending("20111111112", id, document);
            journal->record_answer(entry, facturador::EntryState::Issued, "7", "74000000000001",
                                   "resultado/x.json");
        }
    }
    common::fs::write_file_atomic("hoja.csv", csv);
    state.csv_ = "hoja.csv";
    const actions::PreviewData& data = preview();
    // A warning, not an error, placed on the invoice's row with no column.
    EXPECT_EQ(placed(data.validation),
              (std::vector<Placed>{{Severity::Warning, "2", 3, std::nullopt, 1}}));
}

TEST_F(PreviewValidation, AnUnreadableJournalIsNamedAndTheSheetStillChecked) {
    common::fs::write_file_atomic("hoja.csv", invoice_sheet::pipe_csv(bad_rows()));
    state.csv_ = "hoja.csv";
    // Copies the problems into plain values, which remain usable after the previews are cleared.
    const std::vector<Placed> without_journal = placed(preview().validation);
    ASSERT_FALSE(without_journal.empty());
    dialogs.previews.clear();
    // Replaces the journal with plain text, so that opening it as a database fails.
    common::fs::write_file_atomic(facturador::kJournalFile, "esto no es una base de datos");
    const actions::PreviewData& data = preview();
    // The check counts as done and failure stays empty; the trouble with the journal is told in
    // its own field, and the sheet's problems are the same as before.
    EXPECT_TRUE(data.validation.done);
    EXPECT_EQ(data.validation.failure, "");
    EXPECT_EQ(placed(data.validation), without_journal);
    EXPECT_EQ(data.validation.journal_unavailable.rfind(
                  "No se pudo leer el registro de emisiones emisiones.sqlite", 0),
              0u)
        << data.validation.journal_unavailable;
    EXPECT_NE(data.validation.journal_unavailable.find(
                  "La planilla se revisó sin consultar el registro: no se señalan las facturas "
                  "que ya fueron emitidas o que quedaron sin respuesta."),
              std::string::npos)
        << data.validation.journal_unavailable;
}

TEST_F(PreviewValidation, OnlyThePreviewActionChecks) {
    // quenfa-cli resumen loads the same data without the check.
    common::fs::write_file_atomic("hoja.csv", invoice_sheet::pipe_csv(bad_rows()));
    // Calls the loader directly on the bad sheet, so its problems would show up here if loading
    // included the check.
    const auto data = actions::load_preview_data("hoja.csv", false, dialogs);
    ASSERT_TRUE(data.has_value());
    EXPECT_FALSE(data->validation.done);
    EXPECT_TRUE(data->validation.problems.empty());
}

TEST(PlaceProblems, ErrorsFirstAndEachOnTheRowThePreviewKeeps) {
    // Row and position get the same value, so both number the row in the same way.
    auto problem = [](Severity severity, std::size_t row) {
        Problem p;
        p.severity = severity;
        p.row = row;
        p.position = row;
        return p;
    };
    facturador::Validation validation;
    // As the validator gives them: by row, errors first within a row.
    validation.problems = {problem(Severity::Warning, 1), problem(Severity::Error, 2),
                           problem(Severity::Warning, 3), problem(Severity::Error, 4),
                           problem(Severity::Warning, 5), problem(Severity::Error, 9)};
    struct Case {
        const char* name;
        // The fields are whether the column exists, how many rows were dropped, and the source
        // indexes of the rows kept.
        sheet::FacturarFilter filter;
        // The number of source rows before filtering, which bounds the rows a problem can be
        // placed on.
        std::size_t rows_before;
        // Table rows of the problems at rows 2, 4, 9, 1, 3, 5 (errors first).
        std::vector<std::optional<std::size_t>> rows;
    };
    const std::size_t n = 6; // source rows 0..5: sheet rows 2..7
    // Sheet row r is source row r - 2. With rows 0 and 3 dropped, row 4 is source row 2, second in
    // {1, 2, 4, 5}, so table row 1. Row 2 was dropped, row 9 lies past the last source row, and
    // row 1 is the header, so they get no table row.
    const Case cases[] = {
        {"without the column every row stays", {}, n, {0, 2, std::nullopt, std::nullopt, 1, 3}},
        {"rows 0 and 3 dropped",
         {true, 2, {1, 2, 4, 5}},
         n,
         {std::nullopt, 1, std::nullopt, std::nullopt, 0, std::nullopt}},
        {"every row kept",
         {true, 0, {0, 1, 2, 3, 4, 5}},
         n,
         {0, 2, std::nullopt, std::nullopt, 1, 3}},
    };
    for (const Case& c : cases) {
        const actions::PreviewValidation placed =
            actions::place_problems(validation, c.filter, c.rows_before);
        EXPECT_TRUE(placed.done);
        EXPECT_EQ(placed.errors, 3u);
        EXPECT_EQ(placed.warnings, 3u);
        std::vector<std::size_t> rows;
        std::vector<std::optional<std::size_t>> table_rows;
        // Splits each problem into its sheet row and its table row, so that the order and the
        // placing are checked separately.
        for (const actions::PreviewProblem& p : placed.problems) {
            rows.push_back(p.problem.row);
            table_rows.push_back(p.table_row);
        }
        // Errors at 2, 4 and 9 come first, then warnings at 1, 3 and 5. Within each severity the
        // incoming order by row is kept, whatever the filter.
        EXPECT_EQ(rows, (std::vector<std::size_t>{2, 4, 9, 1, 3, 5})) << c.name;
        EXPECT_EQ(table_rows, c.rows) << c.name;
    }
}

} // namespace
