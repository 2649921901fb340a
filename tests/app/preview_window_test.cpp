// Tests of the preview window, its tabs, models and charts.

#include "actions/preview_data.h"
#include "app/preview_charts.h"
#include "app/preview_models.h"
#include "app/preview_window.h"
#include "tests/app/app_fixture.h"
#include "tests/app/qt_app.h"
#include "tests/support/env_guard.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using common::NoticeKind;
using test_support::read_text;
using test_support::RecordedNotice;
using test_support::write_text;

// Opens real preview windows, as the program's dialogs do; everything else is scripted.
class WindowDialogs : public test_support::ScriptedDialogs {
public:
    // QPointer turns null when Qt deletes the widget, so a window a test has already closed is not
    // deleted again by the destructor. Tests also use it to see that a closed window is gone.
    std::vector<QPointer<app::PreviewWindow>> windows;

    // The table is moved on into the window rather than copied. The window also gets this object
    // for its later dialogs: a click on the export button asks for its file name and reports its
    // result here, so the object has to outlive its windows.
    void open_preview(actions::PreviewData&& data) override {
        windows.emplace_back(app::open_preview_window(std::move(data), *this));
    }
    // The windows have no parent widget to delete them, so whatever a test left open is deleted
    // here. Entries whose window was closed earlier hold null, and deleting null does nothing.
    ~WindowDialogs() override {
        for (const auto& window : windows) {
            delete window.data();
        }
    }
};

// Searches the whole tree below `root` by object name and type. A missing widget is recorded as a
// non-fatal failure and gives null, so callers still need an ASSERT before they dereference the
// result. Tests that expect a widget to be absent call findChild directly, because this function
// would fail them.
template <typename W> W* find_widget(QWidget& root, const char* name) {
    W* widget = root.findChild<W*>(QString::fromUtf8(name));
    if (widget == nullptr) {
        ADD_FAILURE() << "no widget " << name;
    }
    return widget;
}

// A missing label fails the test in find_widget, and the placeholder text then lets the comparison
// at the call site finish without a null dereference.
std::string label_text(QWidget& root, const char* name) {
    auto* label = find_widget<QLabel>(root, name);
    return label ? label->text().toStdString() : std::string("<none>");
}

// Reads the display text through the view's own model, so `row` counts in the order shown, after
// any sorting, and not in the order of the sheet.
std::string cell(QTableView* view, int row, int column) {
    return view->model()->index(row, column).data().toString().toStdString();
}

// A pipe CSV of `kept` rows marked for invoicing and `dropped` rows that are not, spread
// evenly. Row i belongs to invoice i / 2, issued by CUIT i % 3 (so invoices are split across
// CUITs); type and client follow the invoice.
std::string sheet_csv(int kept, int dropped) {
    std::string csv = "Facturar|ID|CUIT Representado|Denominacion Representado|Tipo de Cbte|"
                      "Doc Nro|Denominacion del receptor|Neto|Descripcion\n";
    const int total = kept + dropped;
    for (int i = 0; i < total; ++i) {
        // Keeps row i when the running quota i * kept / total steps up in integer division. With 3
        // kept of 10, the quota goes 0 to 1 at i = 3, 1 to 2 at i = 6 and 2 to 3 at i = 9, so
        // exactly `kept` rows are marked. With nothing dropped it steps at every row. A total of 0
        // never gets here, so there is no division by zero.
        const bool keep = (i + 1) * kept / total > i * kept / total;
        const int invoice = i / 2;
        // The blanks and mixed case around "Si" are deliberate: the filter has to accept the value
        // in this form, and the data tab is expected to show it as "si".
        csv += std::string(keep ? " Si " : "no") + "|" + std::to_string(invoice) + "|2011111111" +
               std::to_string(i % 3) + "|Empresa " + std::to_string(i % 3) + "|" +
               std::to_string(1 + invoice % 2) + "|30" + std::to_string(invoice % 4) + "|Cliente " +
               std::to_string(invoice % 4) + "|1234.5|Linea " + std::to_string(i) + "\n";
    }
    return csv;
}

// Each test works in its own temporary folder with scripted dialogs. The members are destroyed
// before the InTempDir base, so the windows are gone before the base class cleans up.
class PreviewWindowTest : public test_support::InTempDir {
protected:
    // Qt needs the application object before any widget is created, so it is requested here, ahead
    // of every test body.
    PreviewWindowTest() { app_test::qt_app(); }

    // Runs "Previsualizar Datos" over the pipe CSV `csv` and returns the window it opened.
    app::PreviewWindow* preview(const std::string& csv) {
        // Each call overwrites the same file. Windows opened earlier in the test stay open and
        // must go on showing the table they were given.
        write_text("hoja.csv", csv);
        state.csv_ = "hoja.csv";
        const std::size_t before = dialogs.windows.size();
        actions::preview_data(state, dialogs);
        // A preview that cannot be made opens no window, so the last element would be an older one
        // or not exist at all. Comparing the count before and after catches this, and the failure
        // message gives the number of notices as a first clue.
        if (dialogs.windows.size() != before + 1) {
            ADD_FAILURE() << "no window; notices: " << dialogs.notices.size();
            return nullptr;
        }
        // The pointer is only borrowed: `dialogs` deletes the window at the end of the test, or Qt
        // does so earlier when the window is closed.
        return dialogs.windows.back().data();
    }

    // `state` supplies the path of the CSV and `dialogs` receives the window and the notices; both
    // are passed to actions::preview_data.
    WindowDialogs dialogs;
    test_support::FakeMainWindow state;
};

TEST_F(PreviewWindowTest, InformationAreaCountsAndFilter) {
    // 10 rows, 3 kept.
    app::PreviewWindow* window = preview(sheet_csv(3, 7));
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isWindow());
    EXPECT_FALSE(window->isModal());
    EXPECT_EQ(window->windowTitle().toStdString(), "Previsualización de Datos");
    // At most 1400x800 and 90 % of the screen (the offscreen screen is 800x600).
    ASSERT_NE(window->screen(), nullptr);
    EXPECT_EQ(window->size(), app::preview_window_size(window->screen()->availableGeometry()));
    EXPECT_LE(window->width(), 1400);
    EXPECT_LE(window->height(), 800);

    EXPECT_EQ(label_text(*window, "file_label"), "📄 Archivo: hoja.csv");
    EXPECT_EQ(label_text(*window, "filter_label"),
              "⚠️ Se filtraron 7 registros sin 'Facturar' = SI");
    EXPECT_EQ(label_text(*window, "total_label"), "📊 Total registros: 3");
    EXPECT_EQ(label_text(*window, "columns_label"), "📋 Columnas: 9");
    // The kept rows are 3, 6 and 9, which belong to invoices 1, 3 and 4: three different IDs.
    // Their types are 1 + 1 % 2 = 2, 1 + 3 % 2 = 2 and 1 + 4 % 2 = 1, hence two types on the next
    // label.
    EXPECT_EQ(label_text(*window, "ids_label"), "🧾 Facturas únicas: 3");
    EXPECT_EQ(label_text(*window, "types_label"), "📑 Tipos de Cbte: 2");

    QTabWidget* tabs = window->tabs();
    ASSERT_EQ(tabs->count(), 4);
    EXPECT_EQ(tabs->tabText(0).toStdString(), "📊 Datos Completos");
    EXPECT_EQ(tabs->tabText(1).toStdString(), "📈 Resumen Estadístico");
    // The title carries a count when the check finds problems. This test is not about what the
    // check finds in these rows, so both forms of the title pass.
    EXPECT_TRUE(tabs->tabText(2).endsWith(QStringLiteral("Validación")) ||
                tabs->tabText(2).contains(QStringLiteral("Validación (")));
    EXPECT_EQ(tabs->tabText(3).toStdString(), "📉 Gráficos");

    auto* view = find_widget<QTableView>(*window, "data_view");
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->model()->rowCount(), 3);
    EXPECT_EQ(view->model()->columnCount(), 9);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(cell(view, r, 0), "si");
        EXPECT_EQ(cell(view, r, 7), "1.234,50"); // "Neto" in the number display format
    }
    // Row 3 of the CSV is the first one kept, so it becomes row 0 of the view: the model counts
    // rows after the filter.
    EXPECT_EQ(cell(view, 0, 8), "Linea 3");
    EXPECT_EQ(view->model()->headerData(7, Qt::Horizontal).toString().toStdString(), "Neto");
    EXPECT_TRUE(view->verticalHeader()->isHidden());
    EXPECT_EQ(view->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(view->selectionMode(), QAbstractItemView::SingleSelection);
    // Three rows are far below the limit of the data tab, so the label must not exist at all; an
    // empty or hidden one would fail here.
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("truncation_label")), nullptr);
}

TEST_F(PreviewWindowTest, WithoutFacturarOrIdTheLabelsAreLeftOut) {
    app::PreviewWindow* window = preview("Neto|Descripcion\n1|a\n2|b\n");
    ASSERT_NE(window, nullptr);
    // Without the columns they count, these labels are not created. findChild is used directly
    // because find_widget reports a missing widget as a failure.
    for (const char* absent : {"filter_label", "ids_label", "types_label"}) {
        EXPECT_EQ(window->findChild<QLabel*>(QString::fromLatin1(absent)), nullptr) << absent;
    }
    // With no "Facturar" column nothing is filtered out, so both rows count.
    EXPECT_EQ(label_text(*window, "total_label"), "📊 Total registros: 2");
    // No summary can be computed: each section says so.
    for (const char* name :
         {"summary_representado_empty", "summary_tipo_empty", "summary_cliente_empty"}) {
        EXPECT_EQ(label_text(*window, name), "No hay datos suficientes para generar este resumen");
    }
}

TEST_F(PreviewWindowTest, DataTabHoldsAtMostAThousandRows) {
    struct Case {
        int rows;
        int shown;
        const char* label; // nullptr: no truncation label
    };
    // The two cases sit on either side of the limit: 1000 rows are shown whole and without a
    // label, while row 1001 is cut off and the label gives the full count.
    const Case cases[] = {
        {1000, 1000, nullptr},
        {1001, 1000, "⚠️ Mostrando las primeras 1000 filas de 1001 totales"},
    };
    for (const Case& c : cases) {
        app::PreviewWindow* window = preview(sheet_csv(c.rows, 0));
        ASSERT_NE(window, nullptr);
        auto* view = find_widget<QTableView>(*window, "data_view");
        ASSERT_NE(view, nullptr);
        // Only the view is limited. The window's table keeps the rest, which the export test
        // relies on.
        EXPECT_EQ(view->model()->rowCount(), c.shown);
        auto* label = window->findChild<QLabel*>(QStringLiteral("truncation_label"));
        if (c.label == nullptr) {
            EXPECT_EQ(label, nullptr) << c.rows;
        } else {
            ASSERT_NE(label, nullptr) << c.rows;
            EXPECT_EQ(label->text().toStdString(), c.label);
        }
    }
}

TEST_F(PreviewWindowTest, StatisticsTabShowsTheThreeSummaries) {
    app::PreviewWindow* window = preview(sheet_csv(12, 0));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(label_text(*window, "summary_representado_heading"), "📊 Resumen por Representado");
    EXPECT_EQ(label_text(*window, "summary_tipo_heading"),
              "📑 Resumen por Representado y Tipo de Comprobante");
    EXPECT_EQ(label_text(*window, "summary_cliente_heading"), "👥 Resumen por Cliente");

    auto* by_rep = find_widget<QTableView>(*window, "summary_representado");
    ASSERT_NE(by_rep, nullptr);
    // Three CUITs, each with four lines of 1234.5 in four invoices: 4.938,00.
    ASSERT_EQ(by_rep->model()->rowCount(), 3);
    EXPECT_EQ(by_rep->model()->headerData(2, Qt::Horizontal).toString().toStdString(),
              "Total Ventas");
    // CUIT 0 issues rows 0, 3, 6 and 9, so its total is 4 * 1234.5 = 4938. Each row belongs to a
    // different invoice, so the largest one, in the next column, is a single line of 1234.5.
    EXPECT_EQ(cell(by_rep, 0, 2), "4.938,00");
    EXPECT_EQ(cell(by_rep, 0, 3), "1.234,50");

    auto* clients = find_widget<QTableView>(*window, "summary_cliente");
    ASSERT_NE(clients, nullptr);
    EXPECT_EQ(clients->model()->headerData(5, Qt::Horizontal).toString().toStdString(),
              "Facturas Únicas");
    // Clients are grouped per taxpayer. For example, rows 0 and 9 share CUIT 0 and client 0 but
    // belong to invoices 0 and 4, which makes two unique invoices in the group.
    EXPECT_EQ(cell(clients, 0, 5), "2");
    EXPECT_NE(find_widget<QTableView>(*window, "summary_tipo"), nullptr);
}

TEST_F(PreviewWindowTest, SummaryTableHoldsTwiceAndShowsMaxRows) {
    struct Case {
        int rows;
        int max_rows;
        int held;
        int visible;
        const char* label; // nullptr: no label
    };
    // The model holds at most twice max_rows, and the view is tall enough for max_rows without
    // scrolling. With 25 rows and a maximum of 10, it holds 20 and shows 10. With 8 rows both
    // numbers fall to 8 and no label is needed. The label counts the rows held, not the rows
    // visible.
    const Case cases[] = {
        {25, 10, 20, 10, "(Mostrando las primeras 20 filas de 25)"},
        {45, 20, 40, 20, "(Mostrando las primeras 40 filas de 45)"},
        {8, 10, 8, 8, nullptr},
    };
    for (const Case& c : cases) {
        sheet::SummaryTable summary{{"Cliente Denominación", "Total Ventas"}, {}};
        for (int i = 0; i < c.rows; ++i) {
            summary.rows.push_back({std::string("Cliente ") + std::to_string(i), 1.5 * i});
        }
        QWidget parent;
        // Constructing the layout with the parent installs it there, and the parent then owns it,
        // so the bare `new` does not leak.
        new QVBoxLayout(&parent);
        app::_create_summary_table(&parent, summary, c.max_rows);
        // The parent is made large so that the height of the table comes from its own row limit
        // and not from a layout short of room.
        parent.resize(800, 1200);
        parent.show();
        // Heights are settled only once the show and layout events have been handled; measuring
        // the viewport earlier would give sizes from before the layout.
        QApplication::processEvents();

        auto* view = find_widget<QTableView>(parent, "summary_table");
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->model()->rowCount(), c.held) << c.rows;
        // The viewport leaves out the heading and the frame, so its height must be an exact number
        // of rows: no row is half hidden and no blank strip is left.
        EXPECT_EQ(view->viewport()->height(), c.visible * view->rowHeight(0)) << c.rows;
        // Row 1 holds 1.5 * 1, shown with a decimal comma and two places.
        EXPECT_EQ(cell(view, 1, 1), "1,50");
        auto* label = parent.findChild<QLabel*>(QStringLiteral("summary_table_more"));
        if (c.label == nullptr) {
            EXPECT_EQ(label, nullptr);
        } else {
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->text().toStdString(), c.label);
        }
    }
}

TEST_F(PreviewWindowTest, ColumnWidthsFollowTheLongestText) {
    const std::string forty(40, 'x');
    app::PreviewWindow* window =
        preview("ID|Descripcion|CUIT Representado|Neto|Denominacion Representado\n"
                "1|" +
                forty + "|20111|5|" + forty + "\n");
    ASSERT_NE(window, nullptr);
    auto* view = find_widget<QTableView>(*window, "data_view");
    ASSERT_NE(view, nullptr);
    // The widths follow 8 pixels per character of the longest text, heading included: "ID" gives 2
    // * 8 = 16. Forty characters would give 320, but the data tab stops at 200.
    EXPECT_EQ(view->columnWidth(0), 16);  // "ID"
    EXPECT_EQ(view->columnWidth(1), 200); // 40 characters, capped
    EXPECT_EQ(view->columnWidth(2), 136); // "CUIT Representado": 17 characters
    auto* summary = find_widget<QTableView>(*window, "summary_representado");
    ASSERT_NE(summary, nullptr);
    // The summary tables have a higher cap of 250. The same 40 characters exceed that as well.
    EXPECT_EQ(summary->columnWidth(1), 250); // the 40-character name, capped
    // The heading, 12 * 8 = 96, is longer than the amount "5,00" below it, so the heading decides
    // the width.
    EXPECT_EQ(summary->columnWidth(2), 96);  // "Total Ventas"
}

TEST_F(PreviewWindowTest, ExportWritesEveryKeptRowWithSi) {
    // 1200 kept rows exceed the 1000 that the data tab shows, so an export taken from the view
    // instead of the whole table would come out short.
    const std::string csv = sheet_csv(1200, 300);
    app::PreviewWindow* window = preview(csv);
    ASSERT_NE(window, nullptr);
    // The answer has to be in place before the click, because the click asks for the file name
    // while it is being handled.
    dialogs.file_answers = {"exportado.csv"};
    auto* button = find_widget<QPushButton>(*window, "export_button");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text().toStdString(), "Exportar CSV Completo");
    QTest::mouseClick(button, Qt::LeftButton);

    // The expected text is built from the CSV still on disk, apart from the window: load, filter,
    // then write. This checks that the window exports its filtered table unchanged and not its
    // display format, in which 1234.5 reads "1.234,50".
    sheet::SheetTable expected = sheet::load_sheet_table("hoja.csv", std::nullopt);
    sheet::apply_facturar_filter(expected);
    ASSERT_EQ(expected.rows.size(), 1200u);
    EXPECT_EQ(read_text("exportado.csv"), sheet::to_pipe_csv(expected));
    EXPECT_EQ(dialogs.notices,
              (std::vector<RecordedNotice>{
                  {NoticeKind::Information, "Éxito", "Datos exportados a:\nexportado.csv"}}));
    EXPECT_TRUE(window->isVisible());
}

TEST_F(PreviewWindowTest, TwoWindowsOpenAtOnceEachWithItsTable) {
    app::PreviewWindow* first = preview("ID|Neto\n1|5\n");
    app::PreviewWindow* second = preview("ID|Neto\n1|5\n2|6\n3|7\n");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(second->isVisible());
    // By now the second preview has overwritten hoja.csv, so this count of 1 shows that the first
    // window kept its own table.
    EXPECT_EQ(label_text(*first, "total_label"), "📊 Total registros: 1");
    EXPECT_EQ(label_text(*second, "total_label"), "📊 Total registros: 3");

    auto* close = find_widget<QPushButton>(*first, "close_button");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text().toStdString(), "Cerrar");
    QTest::mouseClick(close, Qt::LeftButton);
    // A closed window is deleted through a posted event, which a test without a running event loop
    // has to deliver itself. After this `first` dangles, so the check goes through the QPointer in
    // `dialogs`.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialogs.windows[0].isNull()); // closed and deleted with its table
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(second->table()->rows.size(), 3u);
}

// Sheet rows 2..7: invoice 1 clean; a row not marked for invoicing; invoice 3 of a taxpayer
// whose CUIT has a wrong check digit, its second row with a quantity of 0; invoice 4 with a
// net amount that is not a number; invoice 5 clean.
std::string bad_sheet() {
    using invoice_sheet::clean_row;
    // Each row starts out clean and overrides only the named columns, so every problem found comes
    // from an override. The header is sheet row 1, which makes the first entry row 2.
    return invoice_sheet::pipe_csv({
        clean_row({{"ID", "1"}}),
        clean_row({{"ID", "2"}, {"Facturar", "no"}}),
        clean_row({{"ID", "3"}, {"CUIT Representado", "20111111113"}}),
        clean_row({{"ID", "3"}, {"CUIT Representado", "20111111113"}, {"Cantidad", "0"}}),
        clean_row({{"ID", "4"}, {"Neto", "doce"}}),
        clean_row({{"ID", "5"}}),
    });
}

// The cells of every row of `view`, as shown.
std::vector<std::vector<std::string>> cells(QTableView* view) {
    std::vector<std::vector<std::string>> out;
    for (int r = 0; r < view->model()->rowCount(); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < view->model()->columnCount(); ++c) {
            row.push_back(cell(view, r, c));
        }
        out.push_back(row);
    }
    return out;
}

// The column of the sheet's data view named `name` (the rightmost one).
int data_column(app::PreviewWindow& window, const char* name) {
    const auto& columns = window.table()->columns;
    // The index is a signed int because the loop ends by going below 0; an unsigned one would wrap
    // around and never end. An absent name gives -1.
    for (int c = static_cast<int>(columns.size()) - 1; c >= 0; --c) {
        if (columns[static_cast<std::size_t>(c)] == name) {
            return c;
        }
    }
    return -1;
}

// The tab that holds `view` must be current and laid out first, since the click goes to a position
// on screen. Column 4 is the message column of the validation view.
void double_click(QTableView* view, int row) {
    const QModelIndex index = view->model()->index(row, 4);
    // visualRect gives viewport coordinates, so a row scrolled out of sight would put the click
    // outside the viewport. Scrolling has to come first.
    view->scrollTo(index);
    const QPoint center = view->visualRect(index).center();
    // A double click as a user makes it: a click, then the second press that the window system
    // turns into a double click.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, center);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, center);
}

TEST_F(PreviewWindowTest, ValidationTabListsTheProblemsErrorsFirst) {
    app::PreviewWindow* window = preview(bad_sheet());
    ASSERT_NE(window, nullptr);
    QTabWidget* tabs = window->tabs();
    ASSERT_EQ(tabs->count(), 4);
    // The count adds up errors and warnings, 2 + 1, while the mark follows the worst of them.
    EXPECT_EQ(tabs->tabText(2).toStdString(), "❌ Validación (3)");
    EXPECT_EQ(label_text(*window, "validation_summary"),
              "2 errores y 1 advertencia. Los errores detendrían la emisión o el servicio "
              "rechazaría esas facturas; las advertencias señalan probables equivocaciones.");

    auto* view = find_widget<QTableView>(*window, "validation_view");
    ASSERT_NE(view, nullptr);
    std::vector<std::string> headings;
    for (int c = 0; c < view->model()->columnCount(); ++c) {
        headings.push_back(view->model()->headerData(c, Qt::Horizontal).toString().toStdString());
    }
    EXPECT_EQ(headings,
              (std::vector<std::string>{"Severidad", "ID", "Fila", "Columna", "Mensaje"}));
    // The digit follows from the weights 5, 4, 3, 2, 7, 6, 5, 4, 3, 2 over 2011111111: the sum is
    // 42, 42 mod 11 is 9, and 11 - 9 = 2. The sheet ends the number in 3 instead.
    const std::string cuit_message =
        "El CUIT del representado \"20111111113\" tiene el dígito verificador equivocado (con esos "
        "primeros diez dígitos terminaría en 2): revise el número.";
    const std::string net_message =
        "El valor \"doce\" no es un número: use solo dígitos, un signo y \",\" o \".\" como "
        "separador decimal, sin separador de miles.";
    // Errors come first, then warnings, each with its sheet row. Both rows of invoice 3 carry the
    // wrong CUIT, yet it is listed once, at row 4. The row not marked for invoicing adds nothing,
    // but it still counts in the numbering, so the later rows keep the numbers they have in the
    // file.
    const std::vector<std::vector<std::string>> expected = {
        {"❌ Error", "3", "4", "CUIT Representado", cuit_message},
        {"❌ Error", "4", "6", "Neto", net_message},
        {"⚠️ Advertencia", "3", "5", "Cantidad", "La cantidad es 0 en una línea con importes."},
    };
    EXPECT_EQ(cells(view), expected);
    QHeaderView* header = view->horizontalHeader();
    EXPECT_TRUE(header->isSortIndicatorShown());
    EXPECT_EQ(header->sortIndicatorSection(), 0);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);

    // A click on a heading sorts by it, a second click the other way round.
    window->tabs()->setCurrentIndex(2);
    QApplication::processEvents();
    auto click_heading = [header](int section) {
        // Aims at the middle of the section, away from its edges, where a press would begin a
        // resize instead of a sort.
        const QPoint at(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                        header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    };
    // Sorting by row gives 4, 5, 6, which puts the warning between the two errors.
    click_heading(2); // "Fila"
    EXPECT_EQ(cells(view),
              (std::vector<std::vector<std::string>>{expected[0], expected[2], expected[1]}));
    click_heading(0); // "Severidad": errors first again
    EXPECT_EQ(cells(view), expected);
    click_heading(0);
    // The reversed order moves the warning to the top, but the two errors keep their order, row 4
    // before row 6: rows of equal severity are not swapped.
    EXPECT_EQ(cells(view),
              (std::vector<std::vector<std::string>>{expected[2], expected[0], expected[1]}));
}

TEST_F(PreviewWindowTest, ACleanSheetShowsNoProblem) {
    app::PreviewWindow* window = preview(invoice_sheet::pipe_csv(
        {invoice_sheet::clean_row({{"ID", "1"}}), invoice_sheet::clean_row({{"ID", "2"}})}));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->tabs()->tabText(2).toStdString(), "✅ Validación");
    EXPECT_EQ(label_text(*window, "validation_summary"),
              "No se encontraron problemas en la planilla.");
    auto* view = find_widget<QTableView>(*window, "validation_view");
    ASSERT_NE(view, nullptr);
    // The view exists even with nothing to list; only its model is empty.
    EXPECT_EQ(view->model()->rowCount(), 0);
}

TEST_F(PreviewWindowTest, ValidationTabTitleTellsTheWorstProblem) {
    // The cases step up from no problem, which has no count, to a warning alone and then a warning
    // with an error. In the last one the error decides the mark although the warning comes first
    // in the sheet.
    const std::pair<std::vector<invoice_sheet::Row>, std::string> cases[] = {
        {{invoice_sheet::clean_row({{"ID", "1"}})}, "✅ Validación"},
        {{invoice_sheet::clean_row({{"ID", "1"}, {"Cantidad", "0"}})}, "⚠️ Validación (1)"},
        {{invoice_sheet::clean_row({{"ID", "1"}, {"Cantidad", "0"}}),
          invoice_sheet::clean_row({{"ID", "2"}, {"Neto", "doce"}})},
         "❌ Validación (2)"},
    };
    for (const auto& [rows, title] : cases) {
        app::PreviewWindow* window = preview(invoice_sheet::pipe_csv(rows));
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->tabs()->tabText(2).toStdString(), title);
    }
}

TEST_F(PreviewWindowTest, FitsALaptopScreenWithItsButtonsVisible) {
    // 90 % of this screen would be 2304x1260, so the fixed maximum applies in both directions.
    EXPECT_EQ(app::preview_window_size(QRect(0, 0, 2560, 1400)), QSize(1400, 800));
    std::vector<invoice_sheet::Row> rows;
    for (int i = 1; i <= 300; ++i) {
        // Many rows with a long description give the tables far more content than fits, both in
        // width and in height.
        rows.push_back(invoice_sheet::clean_row(
            {{"ID", std::to_string(i)},
             {"Descripcion", "Servicio de mantenimiento integral de equipos de frío industrial, "
                             "mes completo, con repuestos y traslados incluidos"}}));
    }
    const std::string csv = invoice_sheet::pipe_csv(rows);
    for (const QSize screen : {QSize(1280, 720), QSize(1366, 768)}) {
        const QSize size = app::preview_window_size(QRect(QPoint(0, 0), screen));
        // The same integer division by hand gives 1152x648 for the first screen and 1229x691 for
        // the second.
        EXPECT_LE(size.width(), screen.width() * 9 / 10);
        EXPECT_LE(size.height(), screen.height() * 9 / 10);
        app::PreviewWindow* window = preview(csv);
        ASSERT_NE(window, nullptr);
        // The window opened at a size for the test screen, so the size for the simulated laptop is
        // set explicitly.
        window->resize(size);
        // Each page is brought to the front in turn, because a page with too large a minimum size
        // could push the window beyond the size just set or move the buttons out of it.
        for (int tab = 0; tab < window->tabs()->count(); ++tab) {
            window->tabs()->setCurrentIndex(tab);
            QApplication::processEvents();
            // Nothing in the window asks for more room than the screen gives.
            EXPECT_EQ(window->size(), size) << "tab " << tab;
            for (const char* name : {"close_button", "export_button"}) {
                auto* button = find_widget<QPushButton>(*window, name);
                ASSERT_NE(button, nullptr);
                EXPECT_TRUE(button->isVisible()) << name;
                // A button's own geometry is relative to its parent widget, so its corner is
                // mapped to window coordinates before it is compared with the window's rectangle.
                const QRect at(button->mapTo(window, QPoint(0, 0)), button->size());
                EXPECT_TRUE(window->rect().contains(at)) << name << " at tab " << tab;
            }
        }
    }
}

TEST_F(PreviewWindowTest, AJournalThatCannotBeReadIsNamedAndTheSheetStillChecked) {
    // Held in a named variable so that it lasts until the end of the test; a temporary would be
    // destroyed before the preview runs.
    const test_support::FolderJournal folder_journal;
    write_text("emisiones.sqlite", "esto no es una base de datos");
    app::PreviewWindow* window =
        preview(invoice_sheet::pipe_csv({invoice_sheet::clean_row({{"ID", "1"}})}));
    ASSERT_NE(window, nullptr);
    // No problem was found, so there is no count, but the unread journal still turns the check
    // mark into a warning.
    EXPECT_EQ(window->tabs()->tabText(2).toStdString(), "⚠️ Validación");
    const std::string summary = label_text(*window, "validation_summary");
    // rfind with position 0 can only match at the start, so a result of 0 means the summary begins
    // with this text. What follows the file name is left open, apart from the sentence looked for
    // below.
    EXPECT_EQ(summary.rfind("No se encontraron problemas en la planilla.\nNo se pudo leer el "
                            "registro de emisiones emisiones.sqlite",
                            0),
              0u)
        << summary;
    EXPECT_NE(summary.find("La planilla se revisó sin consultar el registro"), std::string::npos)
        << summary;
    EXPECT_NE(window->findChild<QTableView*>(QStringLiteral("validation_view")), nullptr);
    EXPECT_EQ(label_text(*window, "total_label"), "📊 Total registros: 1");
}

TEST_F(PreviewWindowTest, DoubleClickShowsTheProblemsRowInTheDataTab) {
    app::PreviewWindow* window = preview(bad_sheet());
    ASSERT_NE(window, nullptr);
    QTabWidget* tabs = window->tabs();
    auto* view = find_widget<QTableView>(*window, "validation_view");
    auto* data = find_widget<QTableView>(*window, "data_view");
    ASSERT_NE(view, nullptr);
    ASSERT_NE(data, nullptr);
    // Sheet row 6 ("Neto" not a number) is the data tab's fourth row: row 3 was filtered out.
    struct Case {
        int problem; // row of the validation view
        int data_row;
        const char* column;
    };
    // Sheet rows 2, 4, 5, 6 and 7 survive the filter as data rows 0 to 4. Problem 1 is at sheet
    // row 6, so it leads to data row 3; problem 0, at row 4, leads to 1; and problem 2, at row 5,
    // leads to 2.
    const Case cases[] = {{1, 3, "Neto"}, {0, 1, "CUIT Representado"}, {2, 2, "Cantidad"}};
    for (const Case& c : cases) {
        // The previous case left the data tab in front, so the validation tab has to be shown
        // again before its rows can be clicked.
        tabs->setCurrentIndex(2);
        QApplication::processEvents();
        double_click(view, c.problem);
        EXPECT_EQ(tabs->currentIndex(), 0) << c.problem;
        EXPECT_EQ(data->currentIndex().row(), c.data_row) << c.problem;
        EXPECT_EQ(data->currentIndex().column(), data_column(*window, c.column)) << c.problem;
        ASSERT_EQ(data->selectionModel()->selectedRows().size(), 1);
        EXPECT_EQ(data->selectionModel()->selectedRows()[0].row(), c.data_row);
        // Comparing the IDs of both views checks that the jump reached the right invoice,
        // independently of the row numbers in the table of cases.
        EXPECT_EQ(cell(data, c.data_row, data_column(*window, "ID")), cell(view, c.problem, 1));
    }
}

TEST_F(PreviewWindowTest, DoubleClickOnARowTheDataTabDoesNotShowSaysWhy) {
    // 1001 clean rows, then a row whose net amount is not a number (sheet row 1003).
    std::vector<invoice_sheet::Row> long_rows;
    // IDs 1 to 1001 fill sheet rows 2 to 1002. The data tab ends at sheet row 1001, so the faulty
    // row 1003 is in the table but not in the view.
    for (int i = 0; i < 1001; ++i) {
        long_rows.push_back(invoice_sheet::clean_row({{"ID", std::to_string(i + 1)}}));
    }
    long_rows.push_back(invoice_sheet::clean_row({{"ID", "x"}, {"Neto", "doce"}}));
    // A header without "Domicilio Emisor": a problem of the header row.
    std::vector<std::string> header = invoice_sheet::columns();
    // The name must be present in columns(), because erase needs an iterator to a real element and
    // not the end.
    header.erase(std::find(header.begin(), header.end(), "Domicilio Emisor"));

    struct Case {
        std::string csv;
        const char* row;
        const char* hint;
    };
    // Two different reasons need two hints: the first row exists but lies beyond the display
    // limit, while a problem at row 1 belongs to the header and has no data row at all.
    const Case cases[] = {
        {invoice_sheet::pipe_csv(long_rows), "1003",
         "La fila 1003 no se muestra en \"📊 Datos Completos\", que muestra las primeras 1000 "
         "filas."},
        {invoice_sheet::pipe_csv({invoice_sheet::clean_row({{"ID", "1"}})}, header), "1",
         "Ese problema es del encabezado o de toda la planilla, no de una fila de datos."},
    };
    for (const Case& c : cases) {
        app::PreviewWindow* window = preview(c.csv);
        ASSERT_NE(window, nullptr);
        QTabWidget* tabs = window->tabs();
        auto* view = find_widget<QTableView>(*window, "validation_view");
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(view->model()->rowCount(), 1) << c.row;
        EXPECT_EQ(cell(view, 0, 2), c.row);
        tabs->setCurrentIndex(2);
        QApplication::processEvents();
        double_click(view, 0);
        // With no row to jump to, the validation tab stays in front, where the hint can be read.
        EXPECT_EQ(tabs->currentIndex(), 2) << c.row;
        EXPECT_EQ(label_text(*window, "validation_hint"), c.hint);
    }
}

TEST_F(PreviewWindowTest, ChartsTabShowsSalesPerTaxpayerAndTheTenLargestClients) {
    // Two taxpayers; twelve clients of "Empresa B", client k invoiced k * 100 in one invoice,
    // and one client of "Empresa A" invoiced 150,25 in two invoices.
    std::string csv = "ID|CUIT Representado|Denominacion Representado|Doc Nro|"
                      "Denominacion del receptor|Neto\n";
    for (int k = 1; k <= 12; ++k) {
        // The document numbers go past the range of a 32-bit int; the literal takes a wider type,
        // so the addition does not overflow.
        csv += std::to_string(k) + "|20222222223|Empresa B|" + std::to_string(30000000000 + k) +
               "|Cliente " + std::to_string(k) + "|" + std::to_string(k * 100) + "\n";
    }
    csv += "a1|20111111112|Empresa A|20333333334|Cliente A|100.25\n"
           "a2|20111111112|Empresa A|20333333334|Cliente A|50\n";
    app::PreviewWindow* window = preview(csv);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->tabs()->tabText(3).toStdString(), "📉 Gráficos");
    EXPECT_EQ(label_text(*window, "chart_representado_heading"), "📊 Ventas por Representado");
    EXPECT_EQ(label_text(*window, "chart_clientes_heading"), "👥 Los 10 Clientes con Más Ventas");

    auto* taxpayers = find_widget<app::BarChart>(*window, "chart_representado");
    ASSERT_NE(taxpayers, nullptr);
    // The total for Empresa B is 100 * (1 + 2 + ... + 12) = 7800. The two invoices of Empresa A
    // are added into one bar: 100.25 + 50 = 150.25.
    EXPECT_EQ(taxpayers->bars(), (std::vector<app::ChartBar>{
                                     {QStringLiteral("Empresa B"), QStringLiteral("20222222223"),
                                      7800.0, QStringLiteral("7.800,00")},
                                     {QStringLiteral("Empresa A"), QStringLiteral("20111111112"),
                                      150.25, QStringLiteral("150,25")}}));

    auto* clients = find_widget<app::BarChart>(*window, "chart_clientes");
    ASSERT_NE(clients, nullptr);
    // There are thirteen clients in all. Cliente A, with 150.25, ranks between Cliente 2 and
    // Cliente 1, and these three are the ones left out.
    ASSERT_EQ(clients->bars().size(), 10u);
    for (int i = 0; i < 10; ++i) {
        // The file lists the clients from smallest to largest, while the bars run from largest to
        // smallest: bar 0 is client 12 and bar 9 is client 3.
        const int k = 12 - i;
        const app::ChartBar& bar = clients->bars()[static_cast<std::size_t>(i)];
        EXPECT_EQ(bar.label, QStringLiteral("Cliente %1").arg(k));
        EXPECT_EQ(bar.detail, QStringLiteral("%1 · Empresa B").arg(30000000000LL + k));
        // Comparing doubles exactly is fine here, since whole numbers of this size have no
        // rounding error.
        EXPECT_EQ(bar.value, k * 100.0);
        EXPECT_EQ(bar.value_text.toStdString(), sheet::format_number_with_separators(k * 100.0));
    }
    EXPECT_EQ(clients->bars()[0].value_text, QStringLiteral("1.200,00"));
    // The bars are painted without trouble (a smoke check of the drawing).
    EXPECT_FALSE(clients->grab().isNull());
    // The chart asks for at least 30 pixels of height per bar, so ten bars are not squeezed
    // together.
    EXPECT_GE(clients->minimumSizeHint().height(), 10 * 30);
}

TEST_F(PreviewWindowTest, ChartsWithoutDataSaySo) {
    app::PreviewWindow* window = preview("Neto|Descripcion\n1|a\n");
    ASSERT_NE(window, nullptr);
    for (const char* name : {"chart_representado_empty", "chart_clientes_empty"}) {
        EXPECT_EQ(label_text(*window, name), "No hay datos suficientes para generar este gráfico");
    }
    // The chart widgets are not created when there is nothing to draw; the text stands in their
    // place.
    EXPECT_EQ(window->findChild<app::BarChart*>(), nullptr);
}

TEST(ChartBars, NamesFallBackToNumbersAndNegativeTotalsStay) {
    const sheet::SummaryTable by_representado{
        {sheet::kColCuit, sheet::kColRepresentado, sheet::kColTotal, sheet::kColMaxima,
         sheet::kColMinima},
        {{std::string("20111111112"), std::string("Empresa A"), 10.0, 10.0, 10.0},
         {std::string("27000000006"), std::monostate(), -2.5, -2.5, -2.5}}};
    // Without a name the CUIT becomes the label and the detail stays empty, so the number does not
    // appear twice. A negative total is kept with its sign and not dropped or set to 0.
    EXPECT_EQ(app::representado_bars(by_representado),
              (std::vector<app::ChartBar>{
                  {QStringLiteral("Empresa A"), QStringLiteral("20111111112"), 10.0,
                   QStringLiteral("10,00")},
                  {QStringLiteral("27000000006"), QString(), -2.5, QStringLiteral("-2,50")}}));

    const sheet::SummaryTable by_client{
        {sheet::kColCuit, sheet::kColRepresentado, sheet::kColClienteDoc, sheet::kColClienteNombre,
         sheet::kColTotal, sheet::kColUnicas, sheet::kColMaxima, sheet::kColMinima,
         sheet::kColPromedio},
        {{std::string("1"), std::string("Empresa A"), std::string("30712345671"), std::monostate(),
          5.0, 1LL, 5.0, 5.0, 5.0},
         {std::string("1"), std::string("Empresa A"), std::string("20333333334"),
          std::string("Ana"), 4.0, 1LL, 4.0, 4.0, 4.0}}};
    // The detail joins the document number and the taxpayer. When the number already serves as the
    // label for a nameless client, only the taxpayer is left in it.
    EXPECT_EQ(app::largest_client_bars(by_client, 10),
              (std::vector<app::ChartBar>{
                  {QStringLiteral("30712345671"), QStringLiteral("Empresa A"), 5.0,
                   QStringLiteral("5,00")},
                  {QStringLiteral("Ana"), QStringLiteral("20333333334 · Empresa A"), 4.0,
                   QStringLiteral("4,00")}}));
    EXPECT_EQ(app::largest_client_bars(by_client, 1).size(), 1u);
    // A table with neither columns nor rows must give no bars, so the column lookup has to cope
    // with headings that are not there.
    EXPECT_TRUE(app::largest_client_bars(sheet::SummaryTable{}).empty());
    EXPECT_TRUE(app::representado_bars(sheet::SummaryTable{}).empty());
}

TEST(PreviewModels, PassTheModelTester) {
    // This test has no fixture, so it requests the application itself.
    app_test::qt_app();
    auto table = std::make_shared<const sheet::SheetTable>(
        sheet::SheetTable{{"ID", "Neto", "Neto", "Descripcion"},
                          {{"1", "10.5", std::nullopt, "Ñandú"},
                           {std::nullopt, "x", "1e3", std::nullopt},
                           {"3", "-0.001", "2", "c"}}});
    // The limit of 2 hides the third row. The heading "Neto" appears twice on purpose: both
    // columns have to be formatted as amounts.
    app::SheetTableModel data(table, 2);
    // The tester checks the model's structure on creation and whenever it signals a change. In
    // Fatal mode an inconsistency aborts the program instead of being recorded as a test failure.
    // It is declared after the model, so it is destroyed first.
    QAbstractItemModelTester data_tester(&data,
                                         QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(data.rowCount(), 2);
    EXPECT_EQ(data.columnCount(), 4);
    EXPECT_EQ(data.index(0, 1).data().toString().toStdString(), "10,50");
    // An absent value shows as empty text, not as 0,00. Text that is not a number, such as "x"
    // below, is shown as it stands, and "1e3" is read as 1000.
    EXPECT_EQ(data.index(0, 2).data().toString().toStdString(), "");
    EXPECT_EQ(data.index(1, 1).data().toString().toStdString(), "x");
    EXPECT_EQ(data.index(1, 2).data().toString().toStdString(), "1.000,00");
    EXPECT_EQ(data.index(0, 3).data().toString().toStdString(), "Ñandú");
    EXPECT_EQ(data.index(0, 0).data(Qt::TextAlignmentRole).value<Qt::Alignment>(),
              Qt::AlignLeft | Qt::AlignVCenter);

    auto summary = std::make_shared<const sheet::SummaryTable>(
        sheet::SummaryTable{{"CUIT Representado", "Total Ventas", "Facturas Únicas"},
                            {{std::monostate(), 1234.5, 3LL}, {std::string("20111"), 2.0, 1LL}}});
    app::SummaryTableModel summary_model(summary, 20);
    QAbstractItemModelTester summary_tester(&summary_model,
                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(summary_model.rowCount(), 2);
    EXPECT_EQ(summary_model.index(0, 0).data().toString().toStdString(), "");
    EXPECT_EQ(summary_model.index(0, 1).data().toString().toStdString(), "1.234,50");
    // The integer alternative of a cell is shown as a plain count, without the two decimals that a
    // double gets.
    EXPECT_EQ(summary_model.index(0, 2).data().toString().toStdString(), "3");

    auto validation = std::make_shared<actions::PreviewValidation>();
    validation->done = true;
    facturador::Problem problem;
    problem.id = "10";
    problem.row = 12;
    problem.column = "Neto";
    problem.message = "Mensaje largo";
    facturador::ProblemList list;
    // push_back stores a copy, so `problem` can be changed and reused for the second entry. That
    // entry keeps row 12 and the message but has no ID and no column.
    list.push_back(problem);
    problem.severity = facturador::Problem::Severity::Warning;
    problem.id.reset();
    problem.column.reset();
    list.push_back(problem);
    // The second list runs parallel to the problems and gives the data row of each: sheet row 12
    // is data row 10, after the header and counting from 0. kNoRow marks a problem without a data
    // row.
    validation->problems =
        actions::PreviewProblems(std::move(list), {10, actions::PreviewProblems::kNoRow});
    app::ProblemTableModel problems(validation);
    QAbstractItemModelTester problem_tester(&problems,
                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
    ASSERT_EQ(problems.rowCount(), 2);
    EXPECT_EQ(problems.index(0, 1).data().toString().toStdString(), "10");
    // The sort role gives the row as a number. Sorted as text, "12" would come before "9".
    EXPECT_EQ(problems.index(0, 2).data(app::kSortRole).toULongLong(), 12u);
    EXPECT_EQ(problems.index(0, 4).data(Qt::ToolTipRole).toString().toStdString(), "Mensaje largo");
    EXPECT_EQ(problems.index(1, 0).data().toString().toStdString(), "⚠️ Advertencia");
    EXPECT_EQ(problems.index(1, 1).data().toString().toStdString(), "");
    EXPECT_EQ(problems.index(1, 3).data().toString().toStdString(), "");
    // Numeric IDs sort by value ("9" before "10"), before IDs that are not numbers.
    auto id_key = [&](const char* id) {
        auto one = std::make_shared<actions::PreviewValidation>();
        facturador::Problem p;
        p.id = id;
        one->problems = actions::PreviewProblems({p}, {actions::PreviewProblems::kNoRow});
        return app::ProblemTableModel(one).index(0, 1).data(app::kSortRole).toString();
    };
    // As plain text "9" would sort after "10", so the key cannot simply be the ID itself.
    EXPECT_LT(id_key("9"), id_key("10"));
    EXPECT_LT(id_key("10"), id_key("A1"));
}

using MainWindowPreview = app_test::AppTest;

TEST_F(MainWindowPreview, PreviewButtonRunsThePreview) {
    // The settings file is in place before start_window builds the main window.
    write_text(".env.example", "MAIL_FACTURADOR=yo@example.com\n");
    auto window = start_window();
    write_text("hoja.csv", "ID|Facturar\n1|si\n2|no\n");
    window->set_csv_path("hoja.csv");
    auto* button = window->findChild<QPushButton*>(QStringLiteral("preview_button"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    // The dialogs of this fixture record the preview data instead of opening a window, so the test
    // looks at what the button passed on: the file name and the one row marked "no" that was
    // filtered out.
    ASSERT_EQ(dialogs.previews.size(), 1u);
    EXPECT_EQ(dialogs.previews[0].source_name, "hoja.csv");
    EXPECT_EQ(dialogs.previews[0].filter.filtered, 1u);
    EXPECT_TRUE(dialogs.notices.empty());
}

} // namespace
