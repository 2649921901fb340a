// The preview window and its tab builders declared in app/preview_window.h.

#include "app/preview_window.h"

#include "app/preview_charts.h"
#include "app/preview_models.h"
#include "sheet/preview.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace app {

namespace {

const QColor kBackground(0x2e, 0x2e, 0x2e);
// The preview's row limit as the int that the model takes.
constexpr int kDataMaxRows = static_cast<int>(sheet::kPreviewDataRows);

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QString number(std::size_t value) {
    return QString::number(static_cast<qulonglong>(value));
}

// A label in `color` ("#rrggbb"), `points` in size (0 keeps the default), optionally bold.
QLabel* make_label(const QString& text, const char* color, int points, bool bold,
                   const char* name) {
    // Created without a parent. The layout it is added to hands it to the widget that the layout
    // belongs to, which then deletes it.
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(color)));
    // Starts from the label's own font, so the family stays, and with 0 points the size too.
    QFont font = label->font();
    if (points > 0) {
        font.setPointSize(points);
    }
    font.setBold(bold);
    label->setFont(font);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

// A child widget does not paint its own background by default, so the palette colour alone would
// not show. Auto-fill makes Qt paint it.
void paint_background(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, kBackground);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

// Table views as in a spreadsheet preview: column headings only, one whole row selectable,
// both scroll bars shown, read-only, fixed row height.
QTableView* make_table_view(QAbstractItemModel* model, const char* name) {
    auto* view = new QTableView;
    view->setObjectName(QString::fromLatin1(name));
    view->setModel(model);
    // setModel() does not take ownership. As a child, the model is deleted with the view, so each
    // view needs a model of its own.
    model->setParent(view);
    view->verticalHeader()->hide();
    // _create_summary_table() depends on rows of one fixed height when it works out how tall its
    // view must be.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    view->horizontalHeader()->setStretchLastSection(false);
    // Widths come from the texts (8 px per character), also below the style's minimum.
    view->horizontalHeader()->setMinimumSectionSize(1);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setWordWrap(false);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The tab pages are dark; the views keep the toolkit's own colours.
    view->setPalette(QApplication::palette(view));
    return view;
}

// A widget on the dark background with a column laid out in it.
struct Page {
    QWidget* page;
    QVBoxLayout* layout;
};

// The widget `object_name`, its column `margin` px from its edges.
Page make_column_widget(const std::string& object_name, int margin) {
    Page out{};
    // Has no parent yet. It must go into a tab widget, a layout or a scroll area, which then owns
    // it.
    out.page = new QWidget;
    out.page->setObjectName(qs(object_name));
    paint_background(out.page);
    out.layout = new QVBoxLayout(out.page);
    out.layout->setContentsMargins(margin, margin, margin, margin);
    out.layout->setSpacing(0);
    return out;
}

// A tab page "{name}_tab", its column 5 px from its edges.
Page make_page(const std::string& name) {
    return make_column_widget(name + "_tab", 5);
}

// A tab page holding a vertically scrollable content column on the dark background, 5 px
// round the area. The page is "{name}_tab", the area "{name}_area", the content
// "{name}_content".
struct ScrollPage {
    QWidget* page;
    QScrollArea* area;
    QWidget* content;
    QVBoxLayout* column;

    // Closes the column and puts it in the area, once everything was added.
    void finish() const {
        // The stretch takes up spare height, so the sections stay together at the top.
        column->addStretch(1);
        // From here the area owns the content. Until this call the content has no parent and is
        // not part of the page.
        area->setWidget(content);
    }
};

// Nests a content column in a scroll area in a page. The caller adds its sections to `column`,
// calls finish() and then puts `page` in the tabs. The content is not yet in the area when this
// returns.
ScrollPage make_scroll_page(const std::string& name) {
    ScrollPage out{};
    const Page outer = make_page(name);
    out.page = outer.page;

    out.area = new QScrollArea;
    out.area->setObjectName(qs(name + "_area"));
    out.area->setFrameShape(QFrame::NoFrame);
    out.area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    out.area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The content is resized with the area, so its width follows the window and only the height
    // scrolls.
    out.area->setWidgetResizable(true);
    // The viewport shows wherever the content does not cover it, so it needs the dark colour as
    // well.
    paint_background(out.area->viewport());
    outer.layout->addWidget(out.area);

    // No margin here: headings, tables and separators bring their own.
    const Page inner = make_column_widget(name + "_content", 0);
    out.content = inner.page;
    out.column = inner.layout;
    return out;
}

// A horizontal line across the column, 10 px at the sides and 15 above and below.
void add_separator(QVBoxLayout* column) {
    auto* separator = new QFrame;
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    // A layout round the line carries the margins, so the line itself stays thin.
    auto* line = new QHBoxLayout;
    line->setContentsMargins(10, 15, 10, 15);
    line->addWidget(separator);
    column->addLayout(line);
}

// A section heading ("{name}_heading"): "#8bc0ff", 11 points, bold, 10 px at the sides and
// above, 5 below.
void add_heading(QVBoxLayout* column, const char* text, const char* name) {
    // The headings contain emoji and accents, hence UTF-8. The joined name is a temporary that
    // lives until the call ends, and make_label() copies it.
    QLabel* heading = make_label(QString::fromUtf8(text), "#8bc0ff", 11, true,
                                 (std::string(name) + "_heading").c_str());
    heading->setContentsMargins(10, 10, 10, 5);
    column->addWidget(heading);
}

// The label ("{name}_empty") that stands for a section without data: "#999999", default
// size, 20 px at the sides, 5 above and below.
void add_no_data_label(QVBoxLayout* column, const QString& text, const char* name) {
    QLabel* none = make_label(text, "#999999", 0, false, (std::string(name) + "_empty").c_str());
    none->setContentsMargins(20, 5, 20, 5);
    column->addWidget(none);
}

// Width of `chars` characters of the widget's font, for buttons sized in characters.
int char_width(const QWidget* widget, int chars) {
    // Measured by the digit 0: if it is 7 px wide, 20 characters give 7 * 20 + 12 = 152 px.
    return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars + 12;
}

} // namespace

// Takes nine tenths of the free screen area, up to 1400 x 800. An area of 1366 x 768 gives 1229 x
// 691, rounded down; one of 1920 x 1080 gives the full 1400 x 800.
QSize preview_window_size(const QRect& available) {
    return {std::min(1400, available.width() * 9 / 10), std::min(800, available.height() * 9 / 10)};
}

// Builds the outer parts only: size, information area and an empty tab widget. fill() adds the
// tabs and the buttons. It must run once, as a second call would add them all again.
PreviewWindow::PreviewWindow(actions::PreviewData data, actions::Dialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window), dialogs_(dialogs),
      table_(std::make_shared<const sheet::SheetTable>(std::move(data.table))),
      validation_(std::make_shared<const actions::PreviewValidation>(std::move(data.validation))) {
    setObjectName(QStringLiteral("preview_window"));
    setWindowTitle(QStringLiteral("Previsualización de Datos"));
    // Without any screen the window takes its full size, and its position is left to the window
    // system.
    QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        const QRect available = screen->availableGeometry();
        resize(preview_window_size(available));
        // Needs the new size, so it follows resize(). On an area of 1920 x 1080 at (0, 0) the
        // centre is (959, 539), and the window's corner goes to (259, 139).
        move(available.center() - QPoint(width() / 2, height() / 2));
    } else {
        resize(1400, 800);
    }
    paint_background(this);

    // Must exist before build_information_area() runs: that method and add_buttons() fetch it
    // through layout() and cast it to QVBoxLayout.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Comes before the tabs because each part is appended below the last.
    build_information_area(data);

    tabs_ = new QTabWidget;
    tabs_->setObjectName(QStringLiteral("preview_tabs"));
    tabs_->setPalette(QApplication::palette(tabs_));
    auto* tabs_row = new QVBoxLayout;
    tabs_row->setContentsMargins(10, 5, 10, 5);
    tabs_row->addWidget(tabs_);
    // The stretch gives the tabs all the height that the information area and the buttons leave.
    layout->addLayout(tabs_row, 1);
}

// Only the file name and the filter figures come from `data`. Its table has been moved away, so
// the counts are taken from table_.
void PreviewWindow::build_information_area(const actions::PreviewData& data) {
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("information_area"));
    auto* info = new QVBoxLayout(frame);
    info->setContentsMargins(10, 5, 10, 5);
    info->setSpacing(0);

    info->addWidget(make_label(QStringLiteral("📄 Archivo: ") + qs(data.source_name), "#ffffff", 11,
                               true, "file_label"));
    // Nothing is said when the column is absent or when no row was left out.
    if (data.filter.has_column && data.filter.filtered > 0) {
        info->addSpacing(2);
        info->addWidget(
            make_label(QStringLiteral("⚠️ Se filtraron %1 registros sin 'Facturar' = SI")
                           .arg(number(data.filter.filtered)),
                       "#ffff00", 9, false, "filter_label"));
    }

    const sheet::PreviewCounts counts = sheet::count_preview(*table_);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 5, 0, 5);
    row->setSpacing(0);
    auto add_count = [row](const QString& text, const char* name) {
        QLabel* label = make_label(text, "#8bc0ff", 10, false, name);
        label->setContentsMargins(10, 0, 10, 0);
        row->addWidget(label);
    };
    add_count(QStringLiteral("📊 Total registros: ") + number(counts.rows), "total_label");
    add_count(QStringLiteral("📋 Columnas: ") + number(counts.columns), "columns_label");
    // A count without a value gets no label, which keeps it apart from a real count of 0.
    if (counts.unique_ids) {
        add_count(QStringLiteral("🧾 Facturas únicas: ") + number(*counts.unique_ids),
                  "ids_label");
    }
    if (counts.unique_cbte_types) {
        add_count(QStringLiteral("📑 Tipos de Cbte: ") + number(*counts.unique_cbte_types),
                  "types_label");
    }
    // Keeps the counts together at the left.
    row->addStretch(1);
    info->addLayout(row);
    static_cast<QVBoxLayout*>(layout())->addWidget(frame);
}

void PreviewWindow::fill() {
    // One builder per tab, in tab order.
    _create_data_tab(tabs_, table_);
    // The page just added is the last one. show_data_row() needs it and its view, which is found
    // by the object name "data_view"; _create_data_tab() must go on using that name.
    data_page_ = tabs_->widget(tabs_->count() - 1);
    data_view_ = data_page_->findChild<QTableView*>(QStringLiteral("data_view"));
    // The statistics and the charts show the same summaries, computed once.
    const sheet::Summaries summaries = sheet::build_summaries(*table_);
    _create_statistics_tab(tabs_, summaries);
    // The validation tab does not know the data tab. It reaches it through this callback, whose
    // result tells whether the row could be shown. The callback is held by a connection between
    // widgets inside the window, so it is gone once they are.
    _create_validation_tab(tabs_, validation_,
                           [this](std::size_t row, std::optional<std::string_view> column) {
                               return show_data_row(row, column);
                           });
    _create_charts_tab(tabs_, summaries);
    // Comes last so that the buttons are laid out below the tabs.
    add_buttons();
}

// Brings the data tab to the front with the given cell current. The view holds at most
// kDataMaxRows rows, so a row of the table can lie beyond it; then, or before fill() has found the
// view, this changes nothing and returns false.
bool PreviewWindow::show_data_row(std::size_t table_row, std::optional<std::string_view> column) {
    if (data_view_ == nullptr ||
        table_row >= static_cast<std::size_t>(data_view_->model()->rowCount())) {
        return false;
    }
    int column_index = 0;
    if (column) {
        // The view has the table's columns in the same order, so the index fits both. A name that
        // is not found leads to the first column.
        column_index = static_cast<int>(table_->last_column(*column).value_or(0));
    }
    const QModelIndex index = data_view_->model()->index(static_cast<int>(table_row), column_index);
    tabs_->setCurrentWidget(data_page_);
    // The view selects by rows, so this marks the whole row, with the current cell in the
    // problem's column.
    data_view_->setCurrentIndex(index);
    data_view_->scrollTo(index, QAbstractItemView::PositionAtCenter);
    data_view_->setFocus();
    return true;
}

void PreviewWindow::add_buttons() {
    auto* row = new QHBoxLayout;
    // 10 px round the row, 5 px at each side of each button.
    row->setContentsMargins(10, 10, 15, 10);
    // The gap is 5 + 5 px between neighbouring buttons. In the same way the right margin of 15 is
    // 10 + 5.
    row->setSpacing(10);
    // Pushes both buttons to the right.
    row->addStretch(1);
    auto* export_button = new QPushButton(QStringLiteral("Exportar CSV Completo"));
    export_button->setObjectName(QStringLiteral("export_button"));
    export_button->setMinimumWidth(char_width(export_button, 20));
    auto* close_button = new QPushButton(QStringLiteral("Cerrar"));
    close_button->setObjectName(QStringLiteral("close_button"));
    close_button->setMinimumWidth(char_width(close_button, 15));
    row->addWidget(export_button);
    row->addWidget(close_button);
    static_cast<QVBoxLayout*>(layout())->addLayout(row);
    connect(export_button, &QPushButton::clicked, this, &PreviewWindow::export_preview_csv);
    // For a window from open_preview_window(), closing deletes it as well.
    connect(close_button, &QPushButton::clicked, this, &QWidget::close);
}

void PreviewWindow::export_preview_csv() {
    // Hands over the whole table, not just the rows in the view. The `actions::` is needed because
    // the plain name means this method here.
    actions::export_preview_csv(*table_, dialogs_);
}

// The window deletes itself when closed: the caller must not delete it, nor use the returned
// pointer after that.
PreviewWindow* open_preview_window(actions::PreviewData&& data, actions::Dialogs& dialogs) {
    auto* window = new PreviewWindow(std::move(data), dialogs);
    window->setAttribute(Qt::WA_DeleteOnClose);
    // The main window alone decides when the program ends.
    window->setAttribute(Qt::WA_QuitOnClose, false);
    // The window is shown before fill() starts, so building the tables and summaries does not hold
    // back its opening.
    window->show();
    window->fill();
    return window;
}

void _create_data_tab(QTabWidget* tabs, const std::shared_ptr<const sheet::SheetTable>& table) {
    const auto [page, layout] = make_page("data");

    auto* model = new SheetTableModel(table, kDataMaxRows);
    QTableView* view = make_table_view(model, "data_view");
    // The columns exist only once the view has its model, so their widths are set after
    // make_table_view().
    for (std::size_t c = 0; c < table->columns.size(); ++c) {
        view->setColumnWidth(static_cast<int>(c), sheet::data_column_width(*table, c));
    }
    // The table takes the spare height, and the note below it keeps its own.
    layout->addWidget(view, 1);

    // Compares the full row count, not the model's. A table with exactly the limit is shown whole
    // and gets no note.
    if (table->rows.size() > sheet::kPreviewDataRows) {
        QLabel* label =
            make_label(QStringLiteral("⚠️ Mostrando las primeras %1 filas de %2 totales")
                           .arg(number(sheet::kPreviewDataRows))
                           .arg(number(table->rows.size())),
                       "#ffff00", 9, false, "truncation_label");
        label->setContentsMargins(0, 5, 0, 5);
        layout->addWidget(label);
    }
    tabs->addTab(page, QStringLiteral("📊 Datos Completos"));
}

// For a caller that has only the table. fill() uses the overload below, since it needs the same
// summaries for the charts.
void _create_statistics_tab(QTabWidget* tabs,
                            const std::shared_ptr<const sheet::SheetTable>& table) {
    _create_statistics_tab(tabs, sheet::build_summaries(*table));
}

void _create_statistics_tab(QTabWidget* tabs, const sheet::Summaries& summaries) {
    const ScrollPage page = make_scroll_page("statistics");
    // `summary` points to a member of Summaries, so one loop can build every section. `max_rows`
    // is the number of rows visible at once; _create_summary_table() loads twice as many.
    struct Section {
        const char* heading;
        sheet::SummaryTable sheet::Summaries::*summary;
        int max_rows;
        const char* name;
    };
    const Section sections[] = {
        {"📊 Resumen por Representado", &sheet::Summaries::by_representado, 10,
         "summary_representado"},
        {"📑 Resumen por Representado y Tipo de Comprobante",
         &sheet::Summaries::by_representado_and_type, 10, "summary_tipo"},
        {"👥 Resumen por Cliente", &sheet::Summaries::by_client, 20, "summary_cliente"},
    };
    bool first = true;
    for (const Section& section : sections) {
        // A line goes between sections, so the first has none above it.
        if (!first) {
            add_separator(page.column);
        }
        first = false;
        add_heading(page.column, section.heading, section.name);
        const sheet::SummaryTable& summary = summaries.*section.summary;
        if (summary.empty()) {
            add_no_data_label(page.column,
                              QStringLiteral("No hay datos suficientes para generar este resumen"),
                              section.name);
        } else {
            // The summary is copied into the call. That copy is what the table keeps, since
            // `summaries` may be gone while the tab is still open.
            _create_summary_table(page.content, summary, section.max_rows,
                                  QString::fromLatin1(section.name));
        }
    }
    // Follows the last section: anything added later would land below the stretch.
    page.finish();
    tabs->addTab(page.page, QStringLiteral("📈 Resumen Estadístico"));
}

// The check mark needs a finished check, no problems and a usable journal. Otherwise one error
// decides: 1 error and 2 warnings give "❌ Validación (3)", while 3 warnings give "⚠️ Validación
// (3)". The number counts both kinds.
QString validation_tab_title(const actions::PreviewValidation& validation) {
    if (!validation.done) {
        return QStringLiteral("⚠️ Validación");
    }
    if (validation.problems.empty()) {
        // Checked without the emission journal: not all clear.
        return validation.journal_unavailable.empty() ? QStringLiteral("✅ Validación")
                                                      : QStringLiteral("⚠️ Validación");
    }
    const QString mark = validation.errors > 0 ? QStringLiteral("❌") : QStringLiteral("⚠️");
    return mark + QStringLiteral(" Validación (%1)").arg(number(validation.problems.size()));
}

// The summary text is shown in every case, the problem table and its hint only when the check was
// done. `show_row` returns false for a row that the data tab does not hold.
void _create_validation_tab(QTabWidget* tabs,
                            const std::shared_ptr<const actions::PreviewValidation>& validation,
                            ShowDataRow show_row) {
    const auto [page, layout] = make_page("validation");

    QString summary;
    const char* color = "#8bc0ff";
    if (!validation->done) {
        // A failure that brings no reason still gets a complete sentence.
        summary = QStringLiteral("No se pudo validar la planilla: ") +
                  qs(validation->failure.empty() ? std::string("la validación no se realizó.")
                                                 : validation->failure);
        color = "#ffff00";
    } else if (validation->problems.empty()) {
        summary = QStringLiteral("No se encontraron problemas en la planilla.");
    } else {
        // Each arg() fills the lowest place still open, so the calls must keep this order. One
        // error and two warnings read "1 error y 2 advertencias".
        summary =
            QStringLiteral("%1 %2 y %3 %4. Los errores detendrían la emisión o el servicio "
                           "rechazaría esas facturas; las advertencias señalan probables "
                           "equivocaciones.")
                .arg(number(validation->errors))
                .arg(validation->errors == 1 ? QStringLiteral("error") : QStringLiteral("errores"))
                .arg(number(validation->warnings))
                .arg(validation->warnings == 1 ? QStringLiteral("advertencia")
                                               : QStringLiteral("advertencias"));
        // Warnings alone keep the normal blue. Yellow is for errors.
        color = validation->errors > 0 ? "#ffff00" : "#8bc0ff";
    }
    // Added to either result of a finished check, also to "no problems", and turned yellow, so
    // that a check without the journal does not look complete.
    if (validation->done && !validation->journal_unavailable.empty()) {
        summary += QStringLiteral("\n") + qs(validation->journal_unavailable);
        color = "#ffff00";
    }
    QLabel* summary_label = make_label(summary, color, 10, false, "validation_summary");
    // A failure text can be long. Without wrapping, its one line would set the tab's minimum
    // width.
    summary_label->setWordWrap(true);
    summary_label->setContentsMargins(5, 5, 5, 5);
    layout->addWidget(summary_label);

    if (validation->done) {
        // The proxy does the sorting, while the model keeps the order of validation->problems.
        // Ownership is a chain: make_table_view() makes the proxy a child of the view, and the
        // model is made a child of the proxy.
        auto* model = new ProblemTableModel(validation);
        auto* proxy = new QSortFilterProxyModel;
        proxy->setSourceModel(model);
        model->setParent(proxy);
        // Without it the proxy would compare the shown texts, where "10" comes before "9".
        proxy->setSortRole(kSortRole);
        QTableView* view = make_table_view(proxy, "validation_view");
        // One width for each column of ProblemTableModel, in its order. The last is only a start,
        // as that column is stretched below.
        const int widths[] = {130, 80, 60, 180, 800};
        for (int c = 0; c < 5; ++c) {
            view->setColumnWidth(c, widths[c]);
        }
        QHeaderView* header = view->horizontalHeader();
        header->setStretchLastSection(true);
        // Sortable by a click on a heading, as setSortingEnabled would make it, but without
        // sorting at once: the problems come errors first, by row, which is what severity
        // ascending shows (the proxy sorts stably), and a sheet wrong on every row has several
        // hundred thousand problems.
        header->setSortIndicator(0, Qt::AscendingOrder);
        header->setSortIndicatorShown(true);
        header->setSectionsClickable(true);
        // Connected after the arrow is set, so setting it starts no sort. From then on each change
        // of the arrow sorts the view.
        QObject::connect(
            header, &QHeaderView::sortIndicatorChanged, view,
            [view](int column, Qt::SortOrder order) { view->sortByColumn(column, order); });
        layout->addWidget(view, 1);

        QLabel* hint = make_label(
            QStringLiteral("Doble clic en un problema para ver su fila en \"📊 Datos Completos\"."),
            "#999999", 9, false, "validation_hint");
        hint->setContentsMargins(5, 5, 5, 5);
        layout->addWidget(hint);
        // `hint` is the receiver, so the connection ends when the label is deleted. The lambda
        // shares ownership of the validation, and the proxy is a child of the view that sends the
        // signal, so both exist whenever it runs.
        QObject::connect(
            view, &QAbstractItemView::doubleClicked, hint,
            [validation, proxy, hint, show_row = std::move(show_row)](const QModelIndex& index) {
                // The click gives a row in sorted order. Mapped back to the model, it is the index
                // into validation->problems.
                const QModelIndex source = proxy->mapToSource(index);
                if (!source.isValid()) {
                    return;
                }
                const actions::PreviewProblem problem =
                    validation->problems[static_cast<std::size_t>(source.row())];
                const QString row = number(problem.problem.row);
                // The cases run from no data row at all, through a row that was filtered out, to
                // one past the preview's limit. The messages give the problem's own row number,
                // whereas `table_row` is an index from 0 into the filtered table.
                if (problem.problem.position < 2) {
                    hint->setText(QStringLiteral("Ese problema es del encabezado o de toda la "
                                                 "planilla, no de una fila de datos."));
                } else if (!problem.table_row) {
                    hint->setText(QStringLiteral("La fila %1 no se muestra en \"📊 Datos "
                                                 "Completos\": no tiene 'Facturar' = SI.")
                                      .arg(row));
                } else if (!show_row(*problem.table_row, problem.problem.column)) {
                    hint->setText(QStringLiteral("La fila %1 no se muestra en \"📊 Datos "
                                                 "Completos\", que muestra las primeras %2 filas.")
                                      .arg(row)
                                      .arg(number(sheet::kPreviewDataRows)));
                } else {
                    // show_row() has already changed to the data tab, so this text is what the
                    // user finds on coming back.
                    hint->setText(
                        QStringLiteral("Fila %1 seleccionada en \"📊 Datos Completos\".").arg(row));
                }
            });
    }
    tabs->addTab(page, validation_tab_title(*validation));
}

void _create_charts_tab(QTabWidget* tabs, const sheet::Summaries& summaries) {
    const ScrollPage page = make_scroll_page("charts");
    struct Section {
        const char* heading;
        std::vector<ChartBar> bars;
        const char* name;
    };
    // Not const, because the bars are moved from here into the charts.
    Section sections[] = {
        {"📊 Ventas por Representado", representado_bars(summaries.by_representado),
         "chart_representado"},
        {"👥 Los 10 Clientes con Más Ventas", largest_client_bars(summaries.by_client, 10),
         "chart_clientes"},
    };
    bool first = true;
    for (Section& section : sections) {
        if (!first) {
            add_separator(page.column);
        }
        first = false;
        add_heading(page.column, section.heading, section.name);
        // Tested before the move below, which takes the bars away.
        if (section.bars.empty()) {
            add_no_data_label(page.column,
                              QStringLiteral("No hay datos suficientes para generar este gráfico"),
                              section.name);
        } else {
            auto* chart = new BarChart(std::move(section.bars));
            chart->setObjectName(QString::fromLatin1(section.name));
            chart->setContentsMargins(10, 5, 10, 5);
            // The layout makes the chart a child of the content widget, which deletes it.
            page.column->addWidget(chart);
        }
    }
    page.finish();
    tabs->addTab(page.page, QStringLiteral("📉 Gráficos"));
}

// Appends a table to the layout of `parent`, which must already be a QVBoxLayout, as
// make_scroll_page() provides. With `max_rows` 20 and 50 rows, 20 are visible, 40 can be reached
// by scrolling and 10 are left out, so the note says "(Mostrando las primeras 40 filas de 50)".
void _create_summary_table(QWidget* parent, sheet::SummaryTable summary, int max_rows,
                           const QString& name) {
    auto* column = static_cast<QVBoxLayout*>(parent->layout());
    // The model's cell function holds this pointer, so the summary lives on after the call.
    const auto shared = std::make_shared<const sheet::SummaryTable>(std::move(summary));
    const std::size_t total = shared->rows.size();
    // Must use the same limit as the model below, or the note would give a wrong number.
    const std::size_t held = std::min(total, static_cast<std::size_t>(2 * max_rows));

    auto* frame = new QFrame;
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(20, 5, 20, 5);
    auto* model = new SummaryTableModel(shared, 2 * max_rows);
    QTableView* view = make_table_view(model, "summary_table");
    view->setObjectName(name);
    for (std::size_t c = 0; c < shared->columns.size(); ++c) {
        view->setColumnWidth(static_cast<int>(c), sheet::summary_column_width(*shared, c));
    }
    // Tall enough for exactly the visible rows under the headings, above the scroll bar.
    const int visible = static_cast<int>(std::min(total, static_cast<std::size_t>(max_rows)));
    QHeaderView* header = view->horizontalHeader();
    const int header_height = std::max(header->minimumHeight(), header->sizeHint().height());
    // The scroll bar is always shown, so its height is always added. Three rows of 30 px under a
    // heading of 25, with a frame of 1 and a scroll bar of 15, need 25 + 90 + 2 + 15 = 132 px.
    view->setFixedHeight(header_height + visible * view->verticalHeader()->defaultSectionSize() +
                         2 * view->frameWidth() + view->horizontalScrollBar()->sizeHint().height());
    layout->addWidget(view);
    column->addWidget(frame);

    // Rows that are merely out of sight can be scrolled to and need no note. It appears only when
    // the model leaves some out.
    if (total > held) {
        QLabel* more = make_label(QStringLiteral("(Mostrando las primeras %1 filas de %2)")
                                      .arg(number(held))
                                      .arg(number(total)),
                                  "#999999", 8, false, "");
        more->setObjectName(name + QStringLiteral("_more"));
        more->setContentsMargins(20, 2, 20, 2);
        column->addWidget(more);
    }
}

} // namespace app
