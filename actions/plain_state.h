// The main window's state over plain members, for the console and the tests.

#pragma once

#include "actions/front_end.h"

#include <string>

namespace actions {

// Main window state over plain members, for front ends without widgets (the console, tests).
class PlainMainWindowState : public MainWindowState {
public:
    // Setters and direct assignment reach the same strings, with no check or conversion. They
    // start empty, and preview_data takes an empty csv_ and excel_ as no file selected.
    std::string mail_, api_key_, token_, sign_, cuit_, csv_, excel_, logo_, title_;
    bool testing_ = false;

    // The getters return copies, so text already read by an action does not change when a setter
    // runs later.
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
    // The two input paths are independent: setting one leaves the other in place, and preview_data
    // takes the workbook when both are set.
    void set_csv_path(const std::string& v) override { csv_ = v; }
    void set_excel_path(const std::string& v) override { excel_ = v; }
    void set_logo_path(const std::string& v) override { logo_ = v; }
    // No getter here returns the title; read title_ directly to see what was last set.
    void set_title(const std::string& v) override { title_ = v; }
};

} // namespace actions
