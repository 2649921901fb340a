// The settings editor's dialog declared in app/env_editor.h.

#include "app/env_editor.h"

#include "actions/env_editor.h"

#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>

namespace app {

namespace {

// Lets the user edit the settings in a modal form built from a list of rows. The constructor turns
// the rows of build_env_editor_form into widgets and keeps each key's line edit in fields_. save
// reads these back in the same order, hands them to save_env_editor and closes the dialog only
// when that returns true. open_env_editor creates and shows the dialog and returns without waiting
// for it to close.
const char* const kStyleSheet = R"(
QDialog, QScrollArea, QWidget#env_form, QFrame, QLabel { background-color: #2e2e2e; }
QLabel { color: white; }
QLabel[role="section"] { color: #8bc0ff; }
)";

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QLabel* section_label(const std::string& title, QWidget* parent) {
    auto* label = new QLabel(qs(title), parent);
    label->setObjectName(QStringLiteral("env_section"));
    // The style sheet finds section titles by this property. Set it before the label is shown: a
    // later change would not restyle the label by itself.
    label->setProperty("role", QStringLiteral("section"));
    QFont font = label->font();
    font.setPointSize(9);
    font.setBold(true);
    label->setFont(font);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setContentsMargins(10, 10, 10, 2);
    return label;
}

} // namespace

// `state` and `dialogs` are kept by reference and used again by save(), long after open_env_editor
// has returned, so both must outlive the dialog.
EnvEditorDialog::EnvEditorDialog(actions::MainWindowState& state, actions::Dialogs& dialogs,
                                 QWidget* parent)
    : QDialog(parent), state_(state), dialogs_(dialogs) {
    // Fetched before any child widget is made; an exception here ends the construction and
    // open_env_editor shows its text.
    const std::vector<actions::EnvEditorRow> rows = actions::build_env_editor_form();

    setObjectName(QStringLiteral("env_editor"));
    setWindowTitle(QStringLiteral("Editar variables de entorno"));
    setAttribute(Qt::WA_DeleteOnClose);
    // Kept above its parent (a transient dialog) and blocking input to every other window.
    setWindowModality(Qt::ApplicationModal);
    setStyleSheet(QString::fromLatin1(kStyleSheet));
    resize(520, 600);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("env_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The form takes the viewport's width and its own height, so the scrolled region follows
    // the form whenever it changes size.
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll, 1);

    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("env_form"));
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    using Kind = actions::EnvEditorRow::Kind;
    QVBoxLayout* last_key = nullptr; // where a description goes: under its key's name
    // The order of the rows is the order on screen. A description belongs to the last key before
    // it, even with a section or spacer between, because only a key changes last_key.
    for (const actions::EnvEditorRow& row : rows) {
        switch (row.kind) {
        case Kind::Section:
            layout->addWidget(section_label(row.text, form));
            break;
        case Kind::Spacer: {
            auto* strip = new QWidget(form);
            strip->setObjectName(QStringLiteral("env_spacer"));
            strip->setFixedHeight(6);
            layout->addWidget(strip);
            break;
        }
        case Kind::Key: {
            auto* frame = new QFrame(form);
            frame->setObjectName(QStringLiteral("env_key_frame"));
            auto* box = new QVBoxLayout(frame);
            box->setContentsMargins(10, 3, 10, 3);
            box->setSpacing(2);
            auto* label = new QLabel(qs(row.text), frame);
            label->setObjectName(QStringLiteral("env_label"));
            box->addWidget(label, 0, Qt::AlignLeft);
            auto* entry = new QLineEdit(qs(row.initial_text), frame);
            // "env_" + key: a key listed twice gives two entries of the same name.
            entry->setObjectName(QStringLiteral("env_") + qs(row.text));
            if (row.masked) {
                // Hides the characters on screen only; text() still gives save() the real value.
                entry->setEchoMode(QLineEdit::Password);
            }
            box->addWidget(entry);
            layout->addWidget(frame);
            // A list of pairs, not a map, so a key listed twice keeps both entries and save()
            // passes them on in form order.
            fields_.emplace_back(row.text, entry);
            last_key = box;
            break;
        }
        case Kind::Description: {
            // A description before the first key has no place to go and is left out.
            if (last_key == nullptr) {
                break;
            }
            auto* label = new QLabel(qs(row.text));
            label->setObjectName(QStringLiteral("env_description"));
            label->setWordWrap(true);
            label->setStyleSheet(QStringLiteral("color: #b8b8b8;"));
            QFont font = label->font();
            font.setPointSizeF(font.pointSizeF() * 0.9);
            label->setFont(font);
            // Position 0 is the key's name and 1 the line edit, so inserting at 1 puts the
            // description between them and moves the edit to 2. A second description for the same
            // key would land above the first. The layout also gives the label its parent.
            last_key->insertWidget(1, label);
            break;
        }
        }
    }
    // Takes up the spare height, so a short form stays at the top instead of spreading out.
    layout->addStretch(1);
    // The scroll area takes ownership of the form, which was created without a parent.
    scroll->setWidget(form);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(10, 8, 10, 8);
    buttons->setSpacing(5);
    auto* save_button = new QPushButton(QStringLiteral("Guardar"), this);
    save_button->setObjectName(QStringLiteral("save_button"));
    auto* cancel_button = new QPushButton(QStringLiteral("Cancelar"), this);
    cancel_button->setObjectName(QStringLiteral("cancel_button"));
    // Enter in a field saves nothing by itself: only a click on "Guardar" saves.
    save_button->setAutoDefault(false);
    cancel_button->setAutoDefault(false);
    buttons->addWidget(save_button, 1);
    buttons->addWidget(cancel_button, 1);
    outer->addLayout(buttons);

    connect(save_button, &QPushButton::clicked, this, &EnvEditorDialog::save);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
}

// Passes on every field, changed or not. When save_env_editor returns false the dialog stays open
// with the texts as typed, so the user can correct them and try again. accept() closes it and,
// through WA_DeleteOnClose, has it deleted.
void EnvEditorDialog::save() {
    actions::EnvFieldTexts texts;
    texts.reserve(fields_.size());
    for (const auto& [key, entry] : fields_) {
        texts.emplace_back(key, entry->text().toStdString());
    }
    if (actions::save_env_editor(state_, dialogs_, texts)) {
        accept();
    }
}

// An exception from the constructor becomes an error notice and no dialog appears. Once shown, the
// dialog deletes itself on closing, so the pointer is not kept.
void open_env_editor(actions::MainWindowState& state, actions::Dialogs& dialogs, QWidget* parent) {
    EnvEditorDialog* editor = nullptr;
    try {
        editor = new EnvEditorDialog(state, dialogs, parent);
    } catch (const std::exception& e) {
        dialogs.notice(common::NoticeKind::Error, "Error", e.what());
        return;
    }
    // show(), not open(): open() would narrow the modality to the main window alone, and the
    // preview windows must not take input either while the settings change.
    editor->show();
}

} // namespace app
