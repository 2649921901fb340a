#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/startup.h"
#include "common/settings.h"
#include "tests/app/qt_app.h"
#include "tests/support/env_guard.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

namespace app_test {

// A fresh working directory, the settings keys start-up reads unset (and restored after),
// and the test process's QApplication.
class AppTest : public test_support::InTempDir {
protected:
    AppTest() {
        for (const char* key : kKeys) {
            common::settings::unset(key);
        }
        qt_app();
    }

    static constexpr const char* kKeys[] = {
        "TESTING",      "MAIL_FACTURADOR", "API_KEY_FACTURADOR",          "CUIT_REPRESENTANTE",
        "TYS_FILE",     "PDF_API_URL",     "JSON_FILE_FALLBACK_ENCODING", "PDF_API_ENDPOINT",
        "OTHER_SETTING"};

    app::StartupState startup() {
        return app::run_startup(
            [this](common::NoticeKind kind, const std::string& title, const std::string& text) {
                startup_notices.push_back({kind, title, text});
            });
    }

    // Start-up followed by the main window, as the program runs them.
    std::unique_ptr<app::PDFGeneratorApp> start_window() {
        return std::make_unique<app::PDFGeneratorApp>(startup(), dialogs);
    }

    test_support::EnvGuard env_{
        "TESTING",      "MAIL_FACTURADOR", "API_KEY_FACTURADOR",          "CUIT_REPRESENTANTE",
        "TYS_FILE",     "PDF_API_URL",     "JSON_FILE_FALLBACK_ENCODING", "PDF_API_ENDPOINT",
        "OTHER_SETTING"};
    test_support::ScriptedDialogs dialogs;
    std::vector<test_support::RecordedNotice> startup_notices;
};

} // namespace app_test
