// The actions' dialogs over Qt: message boxes, file dialogs, the browser and the GUI thread's event
// loop.

#pragma once

#include "actions/front_end.h"

#include <QPointer>
#include <QWidget>

namespace app {

// Dialogs over Qt: message boxes, file dialogs, the desktop's browser and the GUI thread's
// event loop. Usable before the main window exists (boxes are then free-standing).
class QtDialogs : public actions::Dialogs {
public:
    // The window the boxes and file dialogs belong to; none before the main window exists.
    void set_parent(QWidget* parent) { parent_ = parent; }

    void notice(common::NoticeKind kind, const std::string& title,
                const std::string& text) override;
    bool question(const std::string& title, const std::string& text) override;
    bool question_default_yes(const std::string& title, const std::string& text) override;
    // The notice with a second button that opens `folder` with QDesktopServices; a missing
    // folder or file manager is told in a warning.
    void notice_with_folder(common::NoticeKind kind, const std::string& title,
                            const std::string& text, const std::string& button,
                            const std::string& folder) override;
    int choose(const std::string& title, const std::string& text,
               const std::vector<std::string>& answers, int default_answer,
               const std::string& details) override;
    std::string open_file(const std::vector<actions::FileFilter>& filters) override;
    std::string save_file(const std::vector<actions::FileFilter>& filters,
                          const std::string& default_extension,
                          const std::string& initial_name) override;
    bool open_url(const std::string& url) override;
    // QDesktopServices over the folder's absolute path, once it is known to be a folder.
    actions::FolderOpening open_folder(const std::string& folder) override;
    void post(std::function<void()> fn) override;
    void post_and_wait(std::function<void()> fn) override;
    // A new PreviewWindow (app/preview_window.h) whose export uses these dialogs.
    void open_preview(actions::PreviewData&& data) override;
    // A new EmissionRecordWindow (app/emission_record_window.h) over these dialogs.
    void open_emission_record(actions::EmissionRecord&& record) override;
    // The wait cursor over the whole application while busy (nested calls stack).
    void set_busy(bool busy) override;

private:
    QPointer<QWidget> parent_;
};

// Qt's name filter for file dialogs: {"Image files", "*.jpg;*.jpeg"} -> "Image files (*.jpg
// *.jpeg)"; several filters are joined with ";;".
QString name_filters(const std::vector<actions::FileFilter>& filters);

} // namespace app
