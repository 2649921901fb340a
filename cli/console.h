#pragma once

#include <string>
#include <vector>

#include "actions/main_window.h"

namespace cli {

// Dialogs over the console: notices go to standard error as "title: text"; questions are
// answered yes by `assume_yes`, otherwise asked on the terminal (no answer means no).
// Records the kind of the last notice so the command can pick its exit code.
class ConsoleDialogs : public actions::Dialogs {
public:
    explicit ConsoleDialogs(bool assume_yes) : assume_yes_(assume_yes) {}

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

    bool saw_error() const { return saw_error_; }
    void reset_outcome() { saw_error_ = saw_notice_ = false; }
    bool saw_notice() const { return saw_notice_; }

private:
    bool assume_yes_;
    bool saw_error_ = false;
    bool saw_notice_ = false;
};

// Main window state over plain members, for commands run without a window.
class ConsoleState : public actions::MainWindowState {
public:
    std::string mail_, api_key_, token_, sign_, cuit_, csv_, excel_, logo_, title_;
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
    void set_testing(bool v) override;
    void set_csv_path(const std::string& v) override { csv_ = v; }
    void set_excel_path(const std::string& v) override { excel_ = v; }
    void set_logo_path(const std::string& v) override { logo_ = v; }
    void set_title(const std::string& v) override { title_ = v; }
};

// Each subcommand: arguments after its name; returns the process exit code
// (0 success, 1 failure notice, 2 bad usage).
int run_facturar(const std::vector<std::string>& args);
int run_token(const std::vector<std::string>& args);
int run_convertir(const std::vector<std::string>& args);

} // namespace cli
