// The data preview window: its information area and one tab per view of the sheet table.

#pragma once

#include "actions/front_end.h"
#include "actions/preview_data.h"
#include "sheet/sheet.h"
#include "sheet/summaries.h"

#include <QRect>
#include <QSize>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QTabWidget;
class QTableView;

namespace app {

// The data preview: a non-modal top-level window that owns its sheet table (shared read-only
// with its views, never copied) until it closes. Information area on top, one tab per view of
// the table, the export and close buttons at the bottom. Tabs are added by the builders below,
// each taking the tab widget and the shared table, so another view of the table is one more
// builder call in fill().
// The preview's size on a screen whose available area is `available`: 1400x800, shrunk to at
// most 90 % of the available width and height, so the buttons at its foot stay on a laptop's
// screen (1152x648 at 1280x720).
QSize preview_window_size(const QRect& available);

class PreviewWindow : public QWidget {
public:
    // Builds the information area and the empty tab widget; fill() adds the tabs and buttons.
    PreviewWindow(actions::PreviewData data, actions::Dialogs& dialogs, QWidget* parent = nullptr);

    // Adds every tab, then the button row. May throw; what was built stays.
    void fill();

    QTabWidget* tabs() const { return tabs_; }
    const std::shared_ptr<const sheet::SheetTable>& table() const { return table_; }
    const std::shared_ptr<const actions::PreviewValidation>& validation() const {
        return validation_;
    }

    // Brings the data tab forward with row `table_row` of the table selected and scrolled into
    // view, on the rightmost column named `column` when there is one (the one the invoice run
    // reads). False, changing nothing, when the row is not among the rows the data tab shows.
    bool show_data_row(std::size_t table_row, std::optional<std::string_view> column);

    // "Exportar CSV Completo" for this window's table.
    void export_preview_csv();

private:
    void build_information_area(const actions::PreviewData& data);
    void add_buttons();

    actions::Dialogs& dialogs_;
    std::shared_ptr<const sheet::SheetTable> table_;
    std::shared_ptr<const actions::PreviewValidation> validation_;
    QTabWidget* tabs_ = nullptr;
    QWidget* data_page_ = nullptr;
    QTableView* data_view_ = nullptr;
};

// Creates, shows and fills one more preview window over `data` (deleted when closed; closing
// it never ends the program). Throws when filling fails; the shown window then stays open.
PreviewWindow* open_preview_window(actions::PreviewData&& data, actions::Dialogs& dialogs);

// "📊 Datos Completos": the first kPreviewDataRows rows in a table view, and a label when
// the table has more.
void _create_data_tab(QTabWidget* tabs, const std::shared_ptr<const sheet::SheetTable>& table);

// "📈 Resumen Estadístico": the three sales summaries in a vertically scrollable column.
void _create_statistics_tab(QTabWidget* tabs,
                            const std::shared_ptr<const sheet::SheetTable>& table);

// The same over summaries already computed from the table.
void _create_statistics_tab(QTabWidget* tabs, const sheet::Summaries& summaries);

// Shows a problem's row in the data tab (PreviewWindow::show_data_row).
using ShowDataRow =
    std::function<bool(std::size_t table_row, std::optional<std::string_view> column)>;

// The validation tab's title: "✅ Validación" when the check found nothing, "❌ Validación (3)"
// with the number of problems when any is an error, "⚠️ Validación (3)" when all are
// warnings, and "⚠️ Validación" alone when the check could not be made.
QString validation_tab_title(const actions::PreviewValidation& validation);

// "✅ Validación (n)": a line with the count of errors and warnings (or the reason the check
// could not be made), the problems in a sortable table ("validation_view"; errors first as
// given), and a hint line ("validation_hint"). A double click on a problem calls `show_row`
// with the problem's row in the table; when the row is not shown there, the hint says why.
void _create_validation_tab(QTabWidget* tabs,
                            const std::shared_ptr<const actions::PreviewValidation>& validation,
                            ShowDataRow show_row);

// "📉 Gráficos": bar charts of total sales per represented taxpayer ("chart_representado")
// and of the 10 largest clients ("chart_clientes"), from the summaries of the statistics tab,
// under headings like its own, in a vertically scrollable column. A chart without bars is
// replaced by the label "No hay datos suficientes para generar este gráfico".
void _create_charts_tab(QTabWidget* tabs, const sheet::Summaries& summaries);

// One non-empty summary in `parent` (whose layout must be a QVBoxLayout): a view holding the
// first 2 * max_rows rows and showing max_rows at a time, then a label when rows were left
// out. `name` is the view's object name; the label is named name + "_more".
void _create_summary_table(QWidget* parent, sheet::SummaryTable summary, int max_rows = 10,
                           const QString& name = QStringLiteral("summary_table"));

} // namespace app
