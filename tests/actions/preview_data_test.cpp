// Tests of the preview action: the sheet loaded and filtered, and the preview's CSV export.

#include "actions/preview_data.h"
#include "common/error.h"
#include "tests/support/env_guard.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/invoice_workbook.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using common::NoticeKind;
using test_support::read_text;
using test_support::RecordedNotice;
using test_support::write_text;

// Exercises actions::preview_data and actions::export_preview_csv through scripted dialogs and a
// fake main window. A test writes a sheet, puts its path in csv_ or excel_ and runs the action;
// the result is either one recorded preview or one notice. The export tests skip the loading step
// and pass a table directly, with the path the save dialog will return queued in file_answers. The
// Excel column range settings are cleared first, so workbooks are read with the default range.
class PreviewData : public test_support::InTempDir {
protected:
    test_support::EnvGuard env_{"EXCEL_COLUMN_START", "EXCEL_COLUMN_END"};
    test_support::ScriptedDialogs dialogs;
    test_support::FakeMainWindow state;

    // The members are built before this body runs, so env_ already exists when the two settings
    // are removed.
    PreviewData() {
        test_support::unset_setting("EXCEL_COLUMN_START");
        test_support::unset_setting("EXCEL_COLUMN_END");
    }
};

TEST_F(PreviewData, WithoutASelectedFileOnlyTheErrorNotice) {
    actions::preview_data(state, dialogs);
    EXPECT_EQ(dialogs.notices, (std::vector<RecordedNotice>{
                                   {NoticeKind::Error, "Error",
                                    "Por favor, seleccione primero un archivo CSV o Excel."}}));
    EXPECT_TRUE(dialogs.previews.empty());
}

// Of the five rows "SI" and " si " are kept, while "no", the empty cell and the accented "sí" are
// dropped.
TEST_F(PreviewData, PipeCsvFilteredOnFacturar) {
    write_text("ventas/marzo.csv",
               "ID|Facturar|Neto\n1|SI|10\n2|no|20\n3| si |30\n4||40\n5|sí|50\n");
    state.csv_ = "ventas/marzo.csv";
    actions::preview_data(state, dialogs);
    EXPECT_TRUE(dialogs.notices.empty());
    ASSERT_EQ(dialogs.previews.size(), 1u);
    const actions::PreviewData& p = dialogs.previews[0];
    // Only the file name is kept, without its folder.
    EXPECT_EQ(p.source_name, "marzo.csv");
    EXPECT_TRUE(p.filter.has_column);
    // Counts the rows dropped, not those kept: 5 - 2 = 3.
    EXPECT_EQ(p.filter.filtered, 3u);
    // The kept Facturar cells come out trimmed and in lower case, so "SI" and " si " both read
    // "si".
    EXPECT_EQ(p.table, (sheet::SheetTable{{"ID", "Facturar", "Neto"},
                                          {{"1", "si", "10"}, {"3", "si", "30"}}}));
}

TEST_F(PreviewData, WorkbookIsPreferredAndReadWithTheColumnRange) {
    test_support::write_invoice_workbook("libro.xlsx",
                                         {invoice_sheet::row({{"ID", "1"}}),
                                          invoice_sheet::row({{"ID", "2"}, {"Facturar", "no"}}),
                                          invoice_sheet::row({{"ID", "3"}, {"Facturar", "Si"}})});
    // Both files are selected in this test. The ID 9 occurs only in the CSV, so reading the wrong
    // file would show in the rows.
    write_text("otro.csv", "ID|Facturar\n9|si\n");
    state.excel_ = "libro.xlsx";
    state.csv_ = "otro.csv";
    actions::preview_data(state, dialogs);
    ASSERT_EQ(dialogs.previews.size(), 1u)
        << (dialogs.notices.empty() ? "" : dialogs.notices[0].text);
    const actions::PreviewData& p = dialogs.previews[0];
    EXPECT_EQ(p.source_name, "libro.xlsx");
    EXPECT_EQ(p.table.columns, invoice_sheet::columns());
    ASSERT_EQ(p.table.rows.size(), 2u);
    // The ID is the second column of the invoice sheet, hence index 1. Rows 1 and 3 stay, and the
    // one marked "no" is dropped.
    EXPECT_EQ(p.table.rows[0][1], "1");
    EXPECT_EQ(p.table.rows[1][1], "3");
    EXPECT_EQ(p.filter.filtered, 1u);
}

TEST_F(PreviewData, NothingToPreviewGivesAWarningAndNoWindow) {
    struct Case {
        const char* csv;
        const char* text;
    };
    // A sheet with only a header and a sheet whose rows are all filtered out give different texts,
    // so the user can tell an empty file from one with nothing marked.
    const Case cases[] = {
        {"ID|Facturar|Neto\n", "El archivo no contiene datos."},
        {"ID|Facturar\n1|no\n2|\n", "No hay registros con 'Facturar' = SI."},
    };
    for (const Case& c : cases) {
        // New dialogs for each case, so that the single expected notice is not mixed with the one
        // before.
        test_support::ScriptedDialogs local;
        write_text("hoja.csv", c.csv);
        state.csv_ = "hoja.csv";
        actions::preview_data(state, local);
        EXPECT_EQ(local.notices,
                  (std::vector<RecordedNotice>{{NoticeKind::Warning, "Advertencia", c.text}}));
        EXPECT_TRUE(local.previews.empty());
    }
}

// Without the Facturar column there is nothing to filter on: both rows stay and the dropped count
// is 0.
TEST_F(PreviewData, SheetWithoutFacturarIsPreviewedWhole) {
    write_text("hoja.csv", "ID|Neto\n1|5\n2|6\n");
    state.csv_ = "hoja.csv";
    actions::preview_data(state, dialogs);
    ASSERT_EQ(dialogs.previews.size(), 1u);
    EXPECT_FALSE(dialogs.previews[0].filter.has_column);
    EXPECT_EQ(dialogs.previews[0].filter.filtered, 0u);
    EXPECT_EQ(dialogs.previews[0].table.rows.size(), 2u);
}

TEST_F(PreviewData, LoadFailuresShowTheReason) {
    write_text("ancha.csv", "ID|Neto\n1|2|3|4\n");
    // One path that does not exist, and one file whose row has four cells under a header of two.
    for (const char* path : {"no-existe.csv", "ancha.csv"}) {
        test_support::ScriptedDialogs local;
        state.csv_ = path;
        actions::preview_data(state, local);
        ASSERT_EQ(local.notices.size(), 1u) << path;
        EXPECT_EQ(local.notices[0].kind, NoticeKind::Error);
        EXPECT_EQ(local.notices[0].title, "Error");
        const std::string prefix = "Error al cargar datos para previsualización:\n";
        // Only the fixed beginning is compared, and the next check asks that some reason follows
        // it. The wording of the reason is left open.
        EXPECT_EQ(local.notices[0].text.rfind(prefix, 0), 0u) << local.notices[0].text;
        EXPECT_GT(local.notices[0].text.size(), prefix.size());
        EXPECT_TRUE(local.previews.empty());
    }
}

// A front end whose window fails while it is being built.
class FailingWindowDialogs : public test_support::ScriptedDialogs {
public:
    // Throws once the sheet has already been loaded, so the failure comes from opening the window
    // and not from reading the file.
    void open_preview(actions::PreviewData&&) override {
        throw common::Error("sin memoria para la vista");
    }
};

// The exception must not leave preview_data: it becomes a notice with the same heading as a load
// error, followed by the text of the exception.
TEST_F(PreviewData, AWindowThatFailsGivesTheLoadErrorNotice) {
    write_text("hoja.csv", "ID|Neto\n1|5\n");
    state.csv_ = "hoja.csv";
    FailingWindowDialogs failing;
    actions::preview_data(state, failing);
    EXPECT_EQ(failing.notices,
              (std::vector<RecordedNotice>{
                  {NoticeKind::Error, "Error",
                   "Error al cargar datos para previsualización:\nsin memoria para la vista"}}));
}

TEST_F(PreviewData, ExportWritesEveryRowThroughTheDialogsPath) {
    const sheet::SheetTable table{
        {"ID", "Facturar", "Descripcion", "Neto"},
        {{"1", "si", "Servicio 'A' | B", "10.5"}, {"2", "si", std::nullopt, "3"}}};
    // The old content must be gone afterwards, since the export replaces the file instead of
    // adding to it.
    write_text("salida/previa.csv", "contenido viejo");
    dialogs.file_answers = {"salida/previa.csv"};
    actions::export_preview_csv(table, dialogs);
    // A cell containing the separator is put in single quotes and its own quotes are doubled, so
    // Servicio 'A' | B becomes 'Servicio ''A'' | B'. The absent description becomes an empty field
    // between two separators.
    EXPECT_EQ(read_text("salida/previa.csv"),
              "ID|Facturar|Descripcion|Neto\n1|si|'Servicio ''A'' | B'|10.5\n2|si||3\n");
    // Read and write for the owner, nothing for group or others.
    EXPECT_EQ(test_support::file_mode("salida/previa.csv"), 0600u);
    EXPECT_EQ(dialogs.save_dialogs, std::vector<std::string>{".csv|preview_export.csv"});
    ASSERT_EQ(dialogs.file_dialogs.size(), 1u);
    ASSERT_EQ(dialogs.file_dialogs[0].size(), 2u);
    EXPECT_EQ(dialogs.file_dialogs[0][0].name, "CSV files");
    EXPECT_EQ(dialogs.file_dialogs[0][0].pattern, "*.csv");
    EXPECT_EQ(dialogs.file_dialogs[0][1].name, "All files");
    EXPECT_EQ(dialogs.file_dialogs[0][1].pattern, "*.*");
    EXPECT_EQ(dialogs.notices,
              (std::vector<RecordedNotice>{
                  {NoticeKind::Information, "Éxito", "Datos exportados a:\nsalida/previa.csv"}}));
}

TEST_F(PreviewData, ExportCancelledOrFailingLeavesFilesAlone) {
    const sheet::SheetTable table{{"ID"}, {{"1"}}};
    // An empty path is how the save dialog reports a cancel; it gives no notice and writes no
    // file.
    dialogs.file_answers = {""};
    actions::export_preview_csv(table, dialogs);
    EXPECT_TRUE(dialogs.notices.empty());
    // The current folder is the test's own temporary one, and nothing has been written to it so
    // far.
    EXPECT_TRUE(fs::is_empty(fs::current_path()));

    dialogs.file_answers = {"no/existe/aca.csv"};
    actions::export_preview_csv(table, dialogs);
    ASSERT_EQ(dialogs.notices.size(), 1u);
    EXPECT_EQ(dialogs.notices[0].kind, NoticeKind::Error);
    EXPECT_EQ(dialogs.notices[0].text.rfind("Error al exportar datos:\n", 0), 0u)
        << dialogs.notices[0].text;
    // The export reports the missing folder as an error and does not create any part of the path.
    EXPECT_FALSE(fs::exists("no"));
}

} // namespace
