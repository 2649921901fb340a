#include "app/preview_window.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/preview_models.h"
#include "sheet/preview.h"

namespace app {

namespace {

const QColor kBackground(0x2e, 0x2e, 0x2e);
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
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(color)));
    QFont font = label->font();
    if (points > 0) {
        font.setPointSize(points);
    }
    font.setBold(bold);
    label->setFont(font);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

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
    model->setParent(view);
    view->verticalHeader()->hide();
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

// Width of `chars` characters of the widget's font, for buttons sized in characters.
int char_width(const QWidget* widget, int chars) {
    return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars + 12;
}

} // namespace

PreviewWindow::PreviewWindow(actions::PreviewData data, actions::Dialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window), dialogs_(dialogs),
      table_(std::make_shared<const sheet::SheetTable>(std::move(data.table))) {
    setObjectName(QStringLiteral("preview_window"));
    setWindowTitle(QStringLiteral("Previsualización de Datos"));
    resize(1400, 800);
    paint_background(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    build_information_area(data);

    tabs_ = new QTabWidget;
    tabs_->setObjectName(QStringLiteral("preview_tabs"));
    tabs_->setPalette(QApplication::palette(tabs_));
    auto* tabs_row = new QVBoxLayout;
    tabs_row->setContentsMargins(10, 5, 10, 5);
    tabs_row->addWidget(tabs_);
    layout->addLayout(tabs_row, 1);
}

void PreviewWindow::build_information_area(const actions::PreviewData& data) {
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("information_area"));
    auto* info = new QVBoxLayout(frame);
    info->setContentsMargins(10, 5, 10, 5);
    info->setSpacing(0);

    info->addWidget(make_label(QStringLiteral("📄 Archivo: ") + qs(data.source_name), "#ffffff", 11,
                               true, "file_label"));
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
    if (counts.unique_ids) {
        add_count(QStringLiteral("🧾 Facturas únicas: ") + number(*counts.unique_ids),
                  "ids_label");
    }
    if (counts.unique_cbte_types) {
        add_count(QStringLiteral("📑 Tipos de Cbte: ") + number(*counts.unique_cbte_types),
                  "types_label");
    }
    row->addStretch(1);
    info->addLayout(row);
    static_cast<QVBoxLayout*>(layout())->addWidget(frame);
}

void PreviewWindow::fill() {
    // One builder per tab, in tab order.
    _create_data_tab(tabs_, table_);
    _create_statistics_tab(tabs_, table_);
    add_buttons();
}

void PreviewWindow::add_buttons() {
    auto* row = new QHBoxLayout;
    // 10 px round the row, 5 px at each side of each button.
    row->setContentsMargins(10, 10, 15, 10);
    row->setSpacing(10);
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
    connect(close_button, &QPushButton::clicked, this, &QWidget::close);
}

void PreviewWindow::export_preview_csv() {
    actions::export_preview_csv(*table_, dialogs_);
}

PreviewWindow* open_preview_window(actions::PreviewData&& data, actions::Dialogs& dialogs) {
    auto* window = new PreviewWindow(std::move(data), dialogs);
    window->setAttribute(Qt::WA_DeleteOnClose);
    // The main window alone decides when the program ends.
    window->setAttribute(Qt::WA_QuitOnClose, false);
    window->show();
    window->fill();
    return window;
}

void _create_data_tab(QTabWidget* tabs, const std::shared_ptr<const sheet::SheetTable>& table) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("data_tab"));
    paint_background(page);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(0);

    auto* model = new SheetTableModel(table, kDataMaxRows);
    QTableView* view = make_table_view(model, "data_view");
    for (std::size_t c = 0; c < table->columns.size(); ++c) {
        view->setColumnWidth(static_cast<int>(c), sheet::data_column_width(*table, c));
    }
    layout->addWidget(view, 1);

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

void _create_statistics_tab(QTabWidget* tabs,
                            const std::shared_ptr<const sheet::SheetTable>& table) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("statistics_tab"));
    paint_background(page);
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(5, 5, 5, 5);

    auto* area = new QScrollArea;
    area->setObjectName(QStringLiteral("statistics_area"));
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setWidgetResizable(true);
    paint_background(area->viewport());
    page_layout->addWidget(area);

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("statistics_content"));
    paint_background(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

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
    sheet::Summaries summaries = sheet::build_summaries(*table);
    bool first = true;
    for (const Section& section : sections) {
        if (!first) {
            auto* separator = new QFrame;
            separator->setFrameShape(QFrame::HLine);
            separator->setFrameShadow(QFrame::Sunken);
            auto* line = new QHBoxLayout;
            line->setContentsMargins(10, 15, 10, 15);
            line->addWidget(separator);
            column->addLayout(line);
        }
        first = false;
        const QString name = QString::fromLatin1(section.name);
        QLabel* heading = make_label(QString::fromUtf8(section.heading), "#8bc0ff", 11, true,
                                     (std::string(section.name) + "_heading").c_str());
        heading->setContentsMargins(10, 10, 10, 5);
        column->addWidget(heading);
        sheet::SummaryTable& summary = summaries.*section.summary;
        if (summary.empty()) {
            QLabel* none =
                make_label(QStringLiteral("No hay datos suficientes para generar este resumen"),
                           "#999999", 0, false, (std::string(section.name) + "_empty").c_str());
            none->setContentsMargins(20, 5, 20, 5);
            column->addWidget(none);
        } else {
            _create_summary_table(content, std::move(summary), section.max_rows, name);
        }
    }
    column->addStretch(1);
    area->setWidget(content);
    tabs->addTab(page, QStringLiteral("📈 Resumen Estadístico"));
}

void _create_summary_table(QWidget* parent, sheet::SummaryTable summary, int max_rows,
                           const QString& name) {
    auto* column = static_cast<QVBoxLayout*>(parent->layout());
    const auto shared = std::make_shared<const sheet::SummaryTable>(std::move(summary));
    const std::size_t total = shared->rows.size();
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
    view->setFixedHeight(header_height + visible * view->verticalHeader()->defaultSectionSize() +
                         2 * view->frameWidth() + view->horizontalScrollBar()->sizeHint().height());
    layout->addWidget(view);
    column->addWidget(frame);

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
