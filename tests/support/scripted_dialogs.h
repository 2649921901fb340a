#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "actions/main_window.h"

namespace test_support {

struct RecordedNotice {
    common::NoticeKind kind;
    std::string title;
    std::string text;
    bool operator==(const RecordedNotice&) const = default;
};

// Dialogs that record every notice and answer questions and file dialogs from a script.
// An unscripted question or file dialog fails the test (and answers no / cancel).
class ScriptedDialogs : public actions::Dialogs {
public:
    std::vector<RecordedNotice> notices;
    std::vector<std::string> questions;               // "title|text" of each question asked
    std::vector<std::vector<actions::FileFilter>> file_dialogs; // filters of each file dialog
    std::vector<std::string> opened_urls;
    std::deque<bool> answers;                         // next answers to question()
    std::deque<std::string> file_answers;             // next answers to open/save dialogs
    std::deque<std::function<void()>> posted;         // post() queue; run_posted() drains it

    void notice(common::NoticeKind kind, const std::string& title,
                const std::string& text) override;
    bool question(const std::string& title, const std::string& text) override;
    std::string open_file(const std::vector<actions::FileFilter>& filters) override;
    std::string save_file(const std::vector<actions::FileFilter>& filters,
                          const std::string& default_extension,
                          const std::string& initial_name) override;
    void open_url(const std::string& url) override;
    void post(std::function<void()> fn) override;
    void post_and_wait(std::function<void()> fn) override;

    void run_posted();
};

// Main window state over plain members; set_testing records each write of TESTING.
class FakeMainWindow : public actions::MainWindowState {
public:
    std::string mail_, api_key_, token_ = "Ejemplo-de-tu-token", sign_ = "Ejemplo-de-tu-sign",
                                 cuit_, csv_, excel_, logo_, title_ = "Quenfa";
    bool testing_ = false;

    std::string mail() const override { return mail_; }
    std::string api_key() const override { return api_key_; }
    std::string token() const override { return token_; }
    std::string sign() const override { return sign_; }
    std::string cuit_representante() const override { return cuit_; }
    bool testing() const override { return testing_; }
    std::string csv_path() const override { return csv_; }
    std::string excel_path() const override { return excel_; }
    std::string logo_path() const override { return logo_; }

    void set_mail(const std::string& v) override { mail_ = v; }
    void set_api_key(const std::string& v) override { api_key_ = v; }
    void set_token(const std::string& v) override { token_ = v; }
    void set_sign(const std::string& v) override { sign_ = v; }
    void set_cuit_representante(const std::string& v) override { cuit_ = v; }
    void set_testing(bool v) override { testing_ = v; }
    void set_csv_path(const std::string& v) override { csv_ = v; }
    void set_excel_path(const std::string& v) override { excel_ = v; }
    void set_logo_path(const std::string& v) override { logo_ = v; }
    void set_title(const std::string& v) override { title_ = v; }
};

} // namespace test_support
