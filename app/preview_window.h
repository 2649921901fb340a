#pragma once

#include <QWidget>

#include <memory>
#include <string>

#include "actions/main_window.h"
#include "actions/preview_data.h"
#include "sheet/sheet.h"
#include "sheet/summaries.h"

class QTabWidget;

namespace app {

// The data preview: a non-modal top-level window that owns its sheet table (shared read-only
// with its views, never copied) until it closes. Information area on top, one tab per view of
// the table, the export and close buttons at the bottom. Tabs are added by the builders below,
// each taking the tab widget and the shared table, so another view of the table is one more
// builder call in fill().
class PreviewWindow : public QWidget {
public:
    // Builds the information area and the empty tab widget; fill() adds the tabs and buttons.
    PreviewWindow(actions::PreviewData data, actions::Dialogs& dialogs, QWidget* parent = nullptr);

    // Adds every tab, then the button row. May throw; what was built stays.
    void fill();

    QTabWidget* tabs() const { return tabs_; }
    const std::shared_ptr<const sheet::SheetTable>& table() const { return table_; }

    // "Exportar CSV Completo" for this window's table.
    void export_preview_csv();

private:
    void build_information_area(const actions::PreviewData& data);
    void add_buttons();

    actions::Dialogs& dialogs_;
    std::shared_ptr<const sheet::SheetTable> table_;
    QTabWidget* tabs_ = nullptr;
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

// One non-empty summary in `parent` (whose layout must be a QVBoxLayout): a view holding the
// first 2 * max_rows rows and showing max_rows at a time, then a label when rows were left
// out. `name` is the view's object name; the label is named name + "_more".
void _create_summary_table(QWidget* parent, sheet::SummaryTable summary, int max_rows = 10,
                           const QString& name = QStringLiteral("summary_table"));

} // namespace app
