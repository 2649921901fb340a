// The Qt dialogs declared in app/qt_dialogs.h.

#include "app/qt_dialogs.h"

#include "app/emission_record_window.h"
#include "app/preview_window.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QStringList>
#include <QThread>
#include <QUrl>

namespace app {

namespace {

// Shows the actions' notices, questions, file pickers and extra windows with Qt widgets, and
// carries work from other threads to the GUI thread. Text arrives as std::string and becomes
// QString here, while chosen paths go back as file-system bytes. Boxes and file dialogs block in
// exec() or a static Qt call and return the user's choice as a plain value. They take parent_ as
// owner, a QPointer that turns null once that window is destroyed. Widgets may only be used on the
// GUI thread, so a worker reaches them through post() or post_and_wait().
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// File names keep the bytes the file system uses, whatever their encoding.
std::string path_bytes(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

} // namespace

QString name_filters(const std::vector<actions::FileFilter>& filters) {
    QStringList parts;
    for (const auto& filter : filters) {
        QString patterns = qs(filter.pattern);
        // Qt splits the patterns inside the parentheses at spaces and keeps ";;" for the boundary
        // between filters, so the single semicolons of the input have to go.
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        parts << qs(filter.name) + QStringLiteral(" (") + patterns + QStringLiteral(")");
    }
    return parts.join(QStringLiteral(";;"));
}

namespace {

QMessageBox::Icon icon_of(common::NoticeKind kind) {
    if (kind == common::NoticeKind::Warning) {
        return QMessageBox::Warning;
    }
    if (kind == common::NoticeKind::Error) {
        return QMessageBox::Critical;
    }
    // Any kind other than Warning and Error ends up with the information icon.
    return QMessageBox::Information;
}

} // namespace

void QtDialogs::notice_with_folder(common::NoticeKind kind, const std::string& title,
                                   const std::string& text, const std::string& button,
                                   const std::string& folder) {
    QMessageBox box(icon_of(kind), qs(title), qs(text), QMessageBox::NoButton, parent_.data());
    box.setTextFormat(Qt::PlainText);
    QPushButton* open = box.addButton(qs(button), QMessageBox::ActionRole);
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    // Enter and Escape both land on Ok, so the folder opens only on a deliberate choice of the
    // other button.
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
    // The buttons are compared by pointer because exec() returns an opaque value for a button
    // added with custom text.
    if (box.clickedButton() != open) {
        return;
    }
    switch (open_folder(folder)) {
    case actions::FolderOpening::Opened:
        return;
    case actions::FolderOpening::Missing:
        // The button's own text serves as the title of the follow-up warning, which ties it to
        // what the user just clicked.
        notice(common::NoticeKind::Warning, button,
               "La carpeta " + folder + " no existe (todavía no hay resultados en ella).");
        return;
    case actions::FolderOpening::NoFileManager:
        // No file manager, or none registered for folders: said, never a silent failure.
        notice(common::NoticeKind::Warning, button,
               "No se pudo abrir la carpeta: el escritorio no tiene un administrador de archivos "
               "disponible. La carpeta es " +
                   path_bytes(QFileInfo(QFile::decodeName(folder.c_str())).absoluteFilePath()) +
                   ".");
        return;
    }
}

actions::FolderOpening QtDialogs::open_folder(const std::string& folder) {
    // A relative folder is resolved against the process's working directory, since a file URL
    // needs an absolute path.
    const QString absolute = QFileInfo(QFile::decodeName(folder.c_str())).absoluteFilePath();
    // Only a folder: opening a file would run whatever program the desktop has for it.
    if (!QFileInfo(absolute).isDir()) {
        // Missing also covers a path that exists but is a file.
        return actions::FolderOpening::Missing;
    }
    // Success means the desktop accepted the request, not that a window is already visible.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(absolute))
               ? actions::FolderOpening::Opened
               : actions::FolderOpening::NoFileManager;
}

namespace {

// A "Sí"/"No" question in plain text; Escape answers "No". True when "Sí" was clicked.
bool ask(QWidget* parent, const std::string& title, const std::string& text, bool default_yes) {
    QMessageBox box(QMessageBox::Question, qs(title), qs(text), QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* yes = box.addButton(QStringLiteral("Sí"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("No"), QMessageBox::NoRole);
    // default_yes moves only the button that Enter triggers; Escape stays on "No" in both cases.
    box.setDefaultButton(default_yes ? yes : no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

} // namespace

bool QtDialogs::question_default_yes(const std::string& title, const std::string& text) {
    return ask(parent_.data(), title, text, true);
}

void QtDialogs::notice(common::NoticeKind kind, const std::string& title, const std::string& text) {
    QMessageBox box(icon_of(kind), qs(title), qs(text), QMessageBox::Ok, parent_.data());
    // Texts from services and sheets are shown as they are, never rendered as HTML.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool QtDialogs::question(const std::string& title, const std::string& text) {
    // "Sí" sends invoices: a stray or repeated Enter must never be the one that confirms.
    return ask(parent_.data(), title, text, false);
}

// Returns the index in `answers` of the clicked button: with three answers, a click on the second
// gives 1. With no answers Qt supplies its own OK button, which matches no entry, so the result is
// -1.
int QtDialogs::choose(const std::string& title, const std::string& text,
                      const std::vector<std::string>& answers, int default_answer,
                      const std::string& details) {
    QMessageBox box(QMessageBox::Question, qs(title), qs(text), QMessageBox::NoButton,
                    parent_.data());
    box.setTextFormat(Qt::PlainText);
    if (!details.empty()) {
        box.setDetailedText(qs(details));
    }
    std::vector<QPushButton*> buttons;
    buttons.reserve(answers.size());
    for (const std::string& answer : answers) {
        buttons.push_back(box.addButton(qs(answer), QMessageBox::ActionRole));
    }
    // An index outside the list, such as -1 or 3 for three answers, sets no default here and
    // leaves the choice to Qt.
    if (default_answer >= 0 && static_cast<size_t>(default_answer) < buttons.size()) {
        box.setDefaultButton(buttons[static_cast<size_t>(default_answer)]);
    }
    if (!buttons.empty()) {
        // Escape is the last answer ("Cancelar").
        box.setEscapeButton(buttons.back());
    }
    box.exec();
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string QtDialogs::open_file(const std::vector<actions::FileFilter>& filters) {
    QString path = QFileDialog::getOpenFileName(parent_.data(), QStringLiteral("Abrir archivo"),
                                                QString(), name_filters(filters));
    // An empty string tells the caller that the user cancelled.
    return path.isEmpty() ? std::string() : path_bytes(path);
}

std::string QtDialogs::save_file(const std::vector<actions::FileFilter>& filters,
                                 const std::string& default_extension,
                                 const std::string& initial_name) {
    // A dialog object is built because the static getSaveFileName() takes no default suffix.
    QFileDialog dialog(parent_.data(), QStringLiteral("Guardar archivo"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(name_filters(filters));
    QString suffix = qs(default_extension);
    if (suffix.startsWith(QLatin1Char('.'))) {
        suffix.remove(0, 1);
    }
    // The suffix is added only to a name typed without one: with "csv", "ventas" becomes
    // "ventas.csv" while "ventas.txt" stays.
    dialog.setDefaultSuffix(suffix);
    dialog.selectFile(qs(initial_name));
    // Cancelling gives an empty string, as in open_file(); the emptiness test also guards
    // constFirst(), which needs at least one entry.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return path_bytes(dialog.selectedFiles().constFirst());
}

bool QtDialogs::open_url(const std::string& url) {
    return QDesktopServices::openUrl(QUrl(qs(url)));
}

// Returns at once, and `fn` runs later from the GUI thread's event loop, even when the caller is
// that thread. Whatever `fn` refers to must therefore still exist by then. Calls posted from one
// thread run in the order they were posted.
void QtDialogs::post(std::function<void()> fn) {
    // The slot object Qt allocates for the call is owned and deleted by the event it posts;
    // the analyzer does not follow it into QMetaObject::invokeMethodImpl.
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

void QtDialogs::post_and_wait(std::function<void()> fn) {
    // On the GUI thread `fn` runs directly: a blocking queued call to one's own thread would wait
    // for itself forever.
    if (QThread::currentThread() == qApp->thread()) {
        fn();
        return;
    }
    // As in post(): Qt owns the slot object.
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::BlockingQueuedConnection);
}

// The window keeps a reference to this object for its export, so this object must outlive every
// preview it opens. An exception from filling the window passes through to the caller.
void QtDialogs::open_preview(actions::PreviewData&& data) {
    open_preview_window(std::move(data), *this);
}

void QtDialogs::open_emission_record(actions::EmissionRecord&& record) {
    open_emission_record_window(std::move(record), *this);
}

// Each true needs its own false, because Qt keeps a stack of override cursors: after two true
// calls, one false still leaves the wait cursor showing.
void QtDialogs::set_busy(bool busy) {
    if (busy) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        QApplication::restoreOverrideCursor();
    }
}

} // namespace app
