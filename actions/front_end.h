// The two interfaces every action works through: the main window's state and the dialogs.

#pragma once

#include "common/notices.h"

#include <functional>
#include <string>
#include <vector>

namespace actions {

using common::NoticeKind;

struct PreviewData;    // actions/preview_data.h
struct EmissionRecord; // actions/emission_record.h

// The main window's state as the actions see it. The Qt window implements it over its
// widgets; quenfa-cli over a plain struct; tests over a recording fake.
class MainWindowState {
public:
    virtual ~MainWindowState() = default;

    virtual std::string mail() const = 0;
    virtual std::string api_key() const = 0;
    virtual std::string token() const = 0;
    virtual std::string sign() const = 0;
    virtual std::string cuit_representante() const = 0;
    virtual bool testing() const = 0;
    virtual std::string csv_path() const = 0;
    virtual std::string excel_path() const = 0;
    virtual std::string logo_path() const = 0;

    virtual void set_mail(const std::string& value) = 0;
    virtual void set_api_key(const std::string& value) = 0;
    virtual void set_token(const std::string& value) = 0;
    virtual void set_sign(const std::string& value) = 0;
    virtual void set_cuit_representante(const std::string& value) = 0;
    // Setting the Testing box always writes TESTING ("true"/"false"), even when unchanged.
    virtual void set_testing(bool value) = 0;
    virtual void set_csv_path(const std::string& value) = 0;
    virtual void set_excel_path(const std::string& value) = 0;
    virtual void set_logo_path(const std::string& value) = 0;
    virtual void set_title(const std::string& title) = 0;
    // The expirationTime of the file the token was just read from (empty when it has none).
    // Called right after set_token by the actions that read a TYS file; front ends that show
    // the token's validity keep it, the others ignore it.
    virtual void set_token_expiration(const std::string& expiration) { (void)expiration; }
};

// What became of a request to show a folder in the desktop's file manager.
enum class FolderOpening {
    Opened,
    Missing,       // no folder at that path
    NoFileManager, // the desktop has no file manager for folders (or could not start it)
};

struct FileFilter {
    std::string name;    // "CSV files"
    std::string pattern; // "*.csv", or several joined by ";": "*.jpg;*.jpeg"
};

// Everything an action shows or asks. All calls are made on the GUI thread, except post()
// and post_and_wait(), which a background worker uses to reach it.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual void notice(NoticeKind kind, const std::string& title, const std::string& text) = 0;
    // A yes/no question whose default answer is "No" (it guards something hard to undo).
    virtual bool question(const std::string& title, const std::string& text) = 0;
    // A yes/no question whose default answer is "Sí" (an offer that sends nothing). Front ends
    // without a default keep this one, which asks question().
    virtual bool question_default_yes(const std::string& title, const std::string& text) {
        return question(title, text);
    }
    // A run's final notice that also offers to open `folder` (a path relative to the working
    // folder) in the desktop's file manager, on a button labelled `button` ("Abrir carpeta de
    // resultados"). Front ends without one keep this, which shows the notice alone.
    virtual void notice_with_folder(NoticeKind kind, const std::string& title,
                                    const std::string& text, const std::string& button,
                                    const std::string& folder) {
        (void)button;
        (void)folder;
        notice(kind, title, text);
    }
    // A question with several answers: the index of the one chosen, or -1 when it was closed
    // without one. `details` (may be empty) is extra text the user can open, such as a list
    // of IDs.
    virtual int choose(const std::string& title, const std::string& text,
                       const std::vector<std::string>& answers, int default_answer,
                       const std::string& details) = 0;
    // The chosen path, or empty when cancelled.
    virtual std::string open_file(const std::vector<FileFilter>& filters) = 0;
    virtual std::string save_file(const std::vector<FileFilter>& filters,
                                  const std::string& default_extension,
                                  const std::string& initial_name) = 0;
    // Opens `url` in the default web browser; false when no browser could be started.
    virtual bool open_url(const std::string& url) = 0;
    // Shows `folder` (a path relative to the working folder) in the desktop's file manager;
    // only a folder is ever opened, never a file. Front ends without a file manager keep the
    // default, which opens nothing.
    virtual FolderOpening open_folder(const std::string& folder) {
        (void)folder;
        return FolderOpening::NoFileManager;
    }

    // Runs `fn` on the GUI thread at the next turn of the event loop.
    virtual void post(std::function<void()> fn) = 0;
    // Runs `fn` on the GUI thread and returns once it has returned (a notice shown from a
    // worker returns when the user has closed it).
    virtual void post_and_wait(std::function<void()> fn) = 0;

    // Opens one more non-modal preview window, which takes `data` over and keeps it until it
    // closes. Throws common::Error when the window cannot be built (one that was shown stays
    // open). Front ends without windows keep the default, which throws.
    virtual void open_preview(PreviewData&& data);
    // Opens one more non-modal "Registro de emisiones" window over `record` (it can read the
    // journal again itself). Front ends without windows keep the default, which throws.
    virtual void open_emission_record(EmissionRecord&& record);

    // true: the GUI thread is about to be kept busy for a while (a busy cursor); false: it is
    // free again. Calls nest (two trues need two falses). Front ends without a pointer keep
    // the default, which does nothing.
    virtual void set_busy(bool busy) { (void)busy; }
};

} // namespace actions
