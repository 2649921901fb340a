// The "Registro de emisiones" window over a real journal, offscreen.
#include "actions/emission_record.h"
#include "app/emission_record_window.h"
#include "common/json.h"
#include "facturador/journal/sqlite_journal.h"
#include "tests/app/app_fixture.h"

#include <gtest/gtest.h>

#include <QBrush>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace {

using app_test::AppTest;

// The tests write invoices to the journal, load them as an EmissionRecord and hand that to the
// window, then read back what its table and summary show. open() does the loading and keeps the
// table in view, so it must run before rows(); choose() moves a filter in between. One test builds
// its record by hand instead, to control the fields of a shared journal. The function here makes
// the request stored with an entry; it splices the CUIT into the JSON unescaped, so pass digits
// only.
common::json::Value document(const std::string& cuit, bool testing, int total) {
    return common::json::parse(R"({"Auth": {"Token": "T", "Cuit": ")" + cuit + R"(", "testing": )" +
                               (testing ? "true" : "false") +
                               R"(}, "FeCAEReq": {"FeCabReq": {"PtoVta": "3", "CbteTipo": "1"}, )"
                               R"("FeDetReq": {"DocNro": "30712345678", "ImpTotal": )" +
                               std::to_string(total) + "}}}");
}

class RecordWindow : public AppTest {
protected:
    // The folder's own journal.
    test_support::FolderJournal folder_journal_;

    void SetUp() override {
        auto journal = facturador::sqlite_journal::open_for_run();
        // An issued invoice takes two steps: record_sending opens the entry and returns its
        // handle, and record_answer uses that handle to store the outcome, number, CAE and result
        // file.
        auto issue = [&](const char* cuit, const char* id, bool testing, int total,
                         const char* file) {
            const auto entry = journal->record_sending(cuit, id, document(cuit, testing, total));
            journal->record_answer(entry, facturador::EntryState::Issued, "9", "74000000000009",
                                   file);
        };
        issue("20111111112", "1", false, 100, "resultado/20111111112/1-x-1-3-9-.json");
        issue("27333333334", "2", true, 200, "pruebas/resultado/27333333334/2-x-1-3-9-.json");
        issue("20111111112", "3", true, 300, "pruebas/resultado/20111111112/3-x-1-3-9-.json");
        // This one gets no answer, so its outcome stays unknown. The tests rely on it being the
        // last one written and still the first one shown.
        journal->record_sending("27333333334", "4", document("27333333334", false, 400));
    }

    std::unique_ptr<app::EmissionRecordWindow> open() {
        std::optional<actions::EmissionRecord> record = actions::load_emission_record(dialogs);
        EXPECT_TRUE(record.has_value());
        std::unique_ptr<app::EmissionRecordWindow> window(
            app::open_emission_record_window(std::move(*record), dialogs));
        // The window owns the table, so view is valid only while the returned window lives.
        view = window->findChild<QTableView*>(QStringLiteral("record_view"));
        EXPECT_NE(view, nullptr);
        return window;
    }

    // "environment|ID|state" of every row shown.
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        const QAbstractItemModel* model = view->model();
        // Reading through the view's own model gives the rows as filtered and ordered on screen,
        // not as stored in the journal.
        for (int r = 0; r < model->rowCount(); ++r) {
            out.push_back(model->index(r, 0).data().toString().toStdString() + "|" +
                          model->index(r, 3).data().toString().toStdString() + "|" +
                          model->index(r, 6).data().toString().toStdString());
        }
        return out;
    }

    static void choose(QWidget& window, const char* box_name, const std::string& data) {
        auto* box = window.findChild<QComboBox*>(QString::fromLatin1(box_name));
        ASSERT_NE(box, nullptr) << box_name;
        // The search goes by the data stored with each choice, not by its visible text, and gives
        // -1 when there is none. Setting index -1 would clear the selection, hence the check
        // first. A failed ASSERT leaves only this helper; the calling test goes on.
        const int at = box->findData(QString::fromStdString(data));
        ASSERT_GE(at, 0) << box_name << " " << data;
        box->setCurrentIndex(at);
    }

    static std::string summary(QWidget& window) {
        auto* label = window.findChild<QLabel*>(QStringLiteral("record_summary"));
        return label != nullptr ? label->text().toStdString() : "(no summary)";
    }

    QTableView* view = nullptr;
};

TEST_F(RecordWindow, TheMainWindowButtonOpensIt) {
    auto window = start_window();
    auto* button = window->findChild<QPushButton*>(QStringLiteral("emission_record_button"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text().toStdString(), "Registro de emisiones");
    QTest::mouseClick(button, Qt::LeftButton);
    // The scripted dialogs keep the record they are asked to show, so the test can look at it
    // there. It holds the four entries SetUp wrote.
    ASSERT_EQ(dialogs.records.size(), 1u);
    EXPECT_EQ(dialogs.records[0].entries.size(), 4u);
}

TEST_F(RecordWindow, TheSharedJournalAddsWhereEachInvoiceWasSentFrom) {
    actions::EmissionRecord record;
    // The flag adds the machine and folder columns after the state, which moves the result file
    // from column 8 to column 10.
    record.shared = true;
    facturador::JournalEntry entry;
    entry.environment = facturador::kEnvironmentProduction;
    entry.cuit = "20111111112";
    entry.id = "7";
    entry.state = facturador::EntryState::Issued;
    entry.machine = "PC-LUIS";
    entry.folder = "/srv/diciembre";
    entry.reason = "";
    entry.result_file = "/srv/diciembre/resultado/20111111112/7.json";
    record.entries.push_back(entry);
    std::unique_ptr<app::EmissionRecordWindow> window(
        app::open_emission_record_window(std::move(record), dialogs));
    auto* table = window->findChild<QTableView*>(QStringLiteral("record_view"));
    ASSERT_NE(table, nullptr);
    const QAbstractItemModel* model = table->model();
    std::vector<std::string> header, cells;
    for (int c = 0; c < model->columnCount(); ++c) {
        header.push_back(model->headerData(c, Qt::Horizontal).toString().toStdString());
        cells.push_back(model->index(0, c).data().toString().toStdString());
    }
    // The titles are compared with the shared column list, while the cells are spelled out, so a
    // value placed under the wrong title is noticed.
    EXPECT_EQ(header, actions::record_columns(true));
    EXPECT_EQ(cells, (std::vector<std::string>{"Producción", "", "20111111112", "7", "", "",
                                               "emitida", "PC-LUIS", "/srv/diciembre", "",
                                               "/srv/diciembre/resultado/20111111112/7.json"}));
}

TEST_F(RecordWindow, ShowsTheJournalUnknownFirstAndFilters) {
    auto window = open();
    EXPECT_EQ(window->windowTitle().toStdString(), "Registro de emisiones");
    // Entry 4 comes first although it was written last, because its outcome is unknown; the issued
    // ones follow.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Producción|4|DESCONOCIDO (verificar)",
                                                "Producción|1|emitida", "Pruebas|2|emitida",
                                                "Pruebas|3|emitida"}));
    // The unknown outcome stands out.
    EXPECT_TRUE(view->model()->index(0, 0).data(Qt::BackgroundRole).canConvert<QBrush>());
    EXPECT_FALSE(view->model()->index(1, 0).data(Qt::BackgroundRole).isValid());
    EXPECT_EQ(view->model()->headerData(8, Qt::Horizontal).toString().toStdString(),
              "Archivo de resultado");
    // rfind with position 0 matches only at the start, so this checks the beginning of the summary
    // and leaves the rest open.
    EXPECT_EQ(summary(*window).rfind("4 emisiones; 1 con resultado desconocido", 0), 0u)
        << summary(*window);

    choose(*window, "environment_filter", "pruebas");
    EXPECT_EQ(rows(), (std::vector<std::string>{"Pruebas|2|emitida", "Pruebas|3|emitida"}));
    EXPECT_EQ(summary(*window).rfind("2 de 4 emisiones; ", 0), 0u) << summary(*window);
    // The filters add up: pruebas leaves entries 2 and 3, and this CUIT then leaves only 3.
    choose(*window, "cuit_filter", "20111111112");
    EXPECT_EQ(rows(), (std::vector<std::string>{"Pruebas|3|emitida"}));
    // The empty value is the choice that lifts a filter. The other boxes keep theirs, so each one
    // must be changed explicitly.
    choose(*window, "environment_filter", "");
    choose(*window, "cuit_filter", "27333333334");
    // The choice's data is the stored state, enviando, while the table shows that state as
    // DESCONOCIDO.
    choose(*window, "state_filter", "enviando");
    EXPECT_EQ(rows(), (std::vector<std::string>{"Producción|4|DESCONOCIDO (verificar)"}));
    choose(*window, "state_filter", "rechazada");
    EXPECT_TRUE(rows().empty());
}

TEST_F(RecordWindow, ADoubleClickOpensTheResultFilesFolder) {
    auto window = open();
    // With the filter on, row 1 is entry 3. Without it, row 1 would be entry 1, whose folder is
    // not under pruebas, so the expected folder proves that the click follows the filtered rows.
    choose(*window, "environment_filter", "pruebas");
    const QModelIndex second = view->model()->index(1, 2);
    // visualRect gives viewport coordinates, so the cell is brought into sight first and the
    // clicks below go to the viewport, not to the view.
    view->scrollTo(second);
    const QPoint center = view->visualRect(second).center();
    // As a user makes it: a click, then the second press that becomes the double click.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, center);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, center);
    EXPECT_EQ(dialogs.opened_folders, std::vector<std::string>{"pruebas/resultado/20111111112"});
    EXPECT_TRUE(dialogs.notices.empty());
}

TEST_F(RecordWindow, UpdateReadsTheJournalAgainKeepingTheFilters) {
    auto window = open();
    choose(*window, "cuit_filter", "27333333334");
    ASSERT_EQ(rows().size(), 2u);
    // A run writes while the window is open; a new CUIT appears among the choices.
    {
        // The block closes this journal before the reload button is pressed, as if the other run
        // had ended.
        auto journal = facturador::sqlite_journal::open_for_run();
        journal->record_sending("27333333334", "5", document("27333333334", false, 500));
        journal->record_sending("30712345671", "6", document("30712345671", false, 600));
    }
    auto* update = window->findChild<QPushButton*>(QStringLiteral("reload_button"));
    ASSERT_NE(update, nullptr);
    QTest::mouseClick(update, Qt::LeftButton);
    // Entry 5 has no answer yet, so it joins entry 4 ahead of the issued one. Entry 6 is loaded
    // too, but the kept CUIT filter hides it.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Producción|4|DESCONOCIDO (verificar)",
                                                "Producción|5|DESCONOCIDO (verificar)",
                                                "Pruebas|2|emitida"}));
    // This CUIT was not in the journal when the window opened; choose() finds it only if the
    // reload also refreshed the choices.
    choose(*window, "cuit_filter", "30712345671");
    EXPECT_EQ(rows(), (std::vector<std::string>{"Producción|6|DESCONOCIDO (verificar)"}));
}

} // namespace
