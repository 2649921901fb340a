// The emission record window declared in app/emission_record_window.h.

#include "app/emission_record_window.h"

#include "app/preview_models.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <string>

namespace app {

namespace {

// Shows the emission journal as a filtered table and opens the folder behind a chosen row. record_
// holds the whole record, rows_ the indexes of the entries that pass the three filter boxes, and
// the table model reads its cells through both. A change in a box runs apply_filter, which makes a
// new rows_ and a new model. reload replaces record_ first, then refills the boxes and filters
// again, so a row number means something only together with the current rows_.
const QColor kBackground(0x2e, 0x2e, 0x2e);
// An unknown outcome stands out: it may be an invoice issued at the provider.
const QColor kUnknownBackground(0xff, 0xd8, 0x8a);
const QColor kUnknownText(0x1a, 0x1a, 0x1a);

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Changes only WindowText, the colour a QLabel draws its text with, so that it reads on the dark
// window.
QLabel* white_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    return label;
}

// A filter box: its first choice lets everything through (empty data).
QComboBox* filter_box(const char* name, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    // The boxes are filled after this, and two of them again on each reload; their width follows
    // the contents.
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return box;
}

// Chooses the entry whose data is `value`; the first ("todos") when none has it.
void choose(QComboBox* box, const QString& value) {
    const int at = box->findData(value);
    box->setCurrentIndex(at >= 0 ? at : 0);
}

} // namespace

// Builds the widgets, fills them, and connects the signals last. `dialogs` is kept by reference
// and must outlive the window. Qt::Window makes it a window of its own even when it has a parent.
EmissionRecordWindow::EmissionRecordWindow(actions::EmissionRecord record,
                                           actions::Dialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window), dialogs_(dialogs),
      record_(std::make_shared<const actions::EmissionRecord>(std::move(record))) {
    setObjectName(QStringLiteral("emission_record_window"));
    setWindowTitle(QString::fromUtf8(actions::kRecordTitle));
    resize(1150, 560);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, kBackground);
    setPalette(palette);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    auto* filters = new QHBoxLayout;
    filters->setSpacing(6);
    environment_ = filter_box("environment_filter", this);
    environment_->addItem(QStringLiteral("Todos los ambientes"), QString());
    environment_->addItem(QStringLiteral("Producción"),
                          QString::fromLatin1(facturador::kEnvironmentProduction));
    environment_->addItem(QStringLiteral("Pruebas"),
                          QString::fromLatin1(facturador::kEnvironmentTesting));
    cuit_ = filter_box("cuit_filter", this);
    state_ = filter_box("state_filter", this);
    filters->addWidget(white_label(QStringLiteral("Ambiente:"), this));
    filters->addWidget(environment_);
    filters->addSpacing(10);
    filters->addWidget(white_label(QStringLiteral("CUIT:"), this));
    filters->addWidget(cuit_);
    filters->addSpacing(10);
    filters->addWidget(white_label(QStringLiteral("Estado:"), this));
    filters->addWidget(state_);
    filters->addStretch(1);
    auto* reload_button = new QPushButton(QStringLiteral("Actualizar"), this);
    reload_button->setObjectName(QStringLiteral("reload_button"));
    filters->addWidget(reload_button);
    layout->addLayout(filters);

    summary_ = white_label(QString(), this);
    summary_->setObjectName(QStringLiteral("record_summary"));
    summary_->setWordWrap(true);
    layout->addWidget(summary_);

    view_ = new QTableView(this);
    view_->setObjectName(QStringLiteral("record_view"));
    view_->verticalHeader()->hide();
    view_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    view_->horizontalHeader()->setStretchLastSection(true);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setWordWrap(false);
    // Child widgets inherit the window's dark palette; the table takes the application's back.
    view_->setPalette(QApplication::palette(view_));
    view_->setToolTip(QStringLiteral("Doble clic: abre la carpeta del archivo de resultado"));
    layout->addWidget(view_, 1);

    auto* hint = white_label(
        QStringLiteral("Doble clic en una emisión abre la carpeta de su archivo de resultado."),
        this);
    layout->addWidget(hint);

    // This order is needed: apply_filter reads the choices that fill_choices sets. Both come after
    // the widgets, since apply_filter writes to summary_ and view_.
    fill_choices();
    apply_filter();
    // Widths from the texts, a long reason cut (its tool tip shows it whole).
    view_->resizeColumnsToContents();
    for (int c = 0; c < view_->model()->columnCount(); ++c) {
        // Caps a column at 320 pixels: one of 500 shrinks to 320, one of 90 stays. The last one
        // still stretches over the space left.
        view_->setColumnWidth(c, std::min(view_->columnWidth(c), 320));
    }

    // Connected only now, because the first addItem on an empty box already emits
    // currentIndexChanged and would run apply_filter before view_ exists.
    for (QComboBox* box : {environment_, cuit_, state_}) {
        connect(box, &QComboBox::currentIndexChanged, this, [this] { apply_filter(); });
    }
    connect(reload_button, &QPushButton::clicked, this, &EmissionRecordWindow::reload);
    connect(view_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        // The view shows the model directly, with no sorting proxy between, so the index's row can
        // be used with rows_ as it is.
        if (const facturador::JournalEntry* entry = entry_at(index.row())) {
            actions::open_result_folder(*entry, dialogs_);
        }
    });
}

// Rebuilds the CUIT and state lists from record_ and puts the earlier choices back. They are read
// before the boxes are cleared; one that the new record no longer has falls back to the first
// entry. No signal goes out, so the caller must run apply_filter afterwards.
void EmissionRecordWindow::fill_choices() {
    const actions::RecordFilter chosen = filter();
    for (QComboBox* box : {cuit_, state_}) {
        // Otherwise clear() and the first addItem would each start apply_filter on half-filled
        // boxes.
        box->blockSignals(true);
        box->clear();
    }
    cuit_->addItem(QStringLiteral("Todos los CUIT"), QString());
    for (const std::string& cuit : actions::record_cuits(*record_)) {
        cuit_->addItem(qs(cuit), qs(cuit));
    }
    state_->addItem(QStringLiteral("Todos los estados"), QString());
    for (const std::string& state : actions::record_states(*record_)) {
        // The shown name may differ from the state itself, so the state travels as data for
        // filter() and choose() to compare.
        state_->addItem(qs(actions::shown_state(state)), qs(state));
    }
    choose(cuit_, qs(chosen.cuit));
    choose(state_, qs(chosen.state));
    for (QComboBox* box : {cuit_, state_}) {
        box->blockSignals(false);
    }
}

// A box with no current entry gives an invalid QVariant, which toString turns into "", the same as
// the first choice. That lets fill_choices call this before the CUIT and state boxes have entries.
actions::RecordFilter EmissionRecordWindow::filter() const {
    actions::RecordFilter chosen;
    chosen.environment = environment_->currentData().toString().toStdString();
    chosen.cuit = cuit_ != nullptr ? cuit_->currentData().toString().toStdString() : "";
    chosen.state = state_ != nullptr ? state_->currentData().toString().toStdString() : "";
    return chosen;
}

void EmissionRecordWindow::apply_filter() {
    // A new vector rather than a change to the old one, which the model still on show reads.
    rows_ = std::make_shared<const std::vector<std::size_t>>(
        actions::filter_record(*record_, filter()));
    // Holds its own shared pointers, so a model keeps its record and rows alive even after reload
    // has replaced the members. With rows {4, 0, 7}, table row 1 shows entries[0].
    auto cell = [record = record_, rows = rows_](std::size_t row, std::size_t column,
                                                 int role) -> QVariant {
        const facturador::JournalEntry& entry = record->entries[(*rows)[row]];
        // An entry in flight is no unknown outcome (yet): shown "en curso", not marked.
        const bool unknown = entry.state == facturador::EntryState::Sending && !entry.in_flight;
        switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
        case kSortRole:
            return qs(actions::record_cell(entry, column, record->shared));
        case Qt::BackgroundRole:
            // An empty QVariant leaves the view its usual colours.
            return unknown ? QVariant(QBrush(kUnknownBackground)) : QVariant();
        case Qt::ForegroundRole:
            return unknown ? QVariant(QBrush(kUnknownText)) : QVariant();
        default:
            return {};
        }
    };
    // Both are fetched before setModel, which replaces them, and deleted after it, so the view
    // never points at a deleted model. On the first call they are null and delete does nothing.
    QAbstractItemModel* old = view_->model();
    QItemSelectionModel* old_selection = view_->selectionModel();
    view_->setModel(new TextTableModel(actions::record_columns(record_->shared), rows_->size(),
                                       std::numeric_limits<int>::max(), std::move(cell), view_));
    // The view owns neither the model it showed nor that model's selection.
    delete old_selection;
    delete old;
    summary_->setText(qs(actions::record_summary(*record_, rows_->size())));
}

// Turns a table row into its entry through rows_. A negative row is refused before the cast, which
// would make it a huge index. The pointer leads into record_, so do not keep it across a reload.
const facturador::JournalEntry* EmissionRecordWindow::entry_at(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_->size()) {
        return nullptr;
    }
    return &record_->entries[(*rows_)[static_cast<std::size_t>(row)]];
}

void EmissionRecordWindow::reload() {
    std::optional<actions::EmissionRecord> fresh = actions::load_emission_record(dialogs_);
    if (!fresh) {
        return;
    }
    // Until apply_filter runs, rows_ still holds indexes into the old record, so entry_at must not
    // be called in between.
    record_ = std::make_shared<const actions::EmissionRecord>(std::move(*fresh));
    fill_choices();
    apply_filter();
}

EmissionRecordWindow* open_emission_record_window(actions::EmissionRecord&& record,
                                                  actions::Dialogs& dialogs) {
    // Has no parent to delete it: closing the window does, and the returned pointer is invalid
    // from then on.
    auto* window = new EmissionRecordWindow(std::move(record), dialogs);
    window->setAttribute(Qt::WA_DeleteOnClose);
    // The main window alone decides when the program ends.
    window->setAttribute(Qt::WA_QuitOnClose, false);
    window->show();
    return window;
}

} // namespace app
