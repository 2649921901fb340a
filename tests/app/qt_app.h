// The one QApplication of the window tests.

#pragma once

#include <QApplication>

namespace app_test {

// The one QApplication of the test process, created on first use on the main thread and
// kept to the end (tests run with QT_QPA_PLATFORM=offscreen).
inline QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    static auto* instance = new QApplication(argc, argv);
    return *instance;
}

} // namespace app_test
