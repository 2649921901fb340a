// The fixture of the window tests: a fresh folder, the start-up keys unset, a main window.

#pragma once

#include "app/main_window.h"
#include "app/startup.h"
#include "common/settings.h"
#include "tests/app/qt_app.h"
#include "tests/support/env_guard.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <memory>
#include <string>
#include <vector>

namespace app_test {

// A fresh working directory, the settings keys start-up reads unset (and restored after),
// and the test process's QApplication.
class AppTest : public test_support::InTempDir {
protected:
    AppTest() { qt_app(); }

    actions::StartupValues startup() {
        return app::run_startup(
            [this](common::NoticeKind kind, const std::string& title, const std::string& text) {
                startup_notices.push_back({kind, title, text});
            });
    }

    // Start-up followed by the main window, as the program runs them.
    std::unique_ptr<app::PDFGeneratorApp> start_window() {
        return std::make_unique<app::PDFGeneratorApp>(startup(), dialogs);
    }

    test_support::SettingsSnapshot settings_;
    test_support::ScriptedDialogs dialogs;
    std::vector<test_support::RecordedNotice> startup_notices;
};

} // namespace app_test
