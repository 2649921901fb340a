#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>

#include "actions/credentials.h"
#include "app/main_window.h"
#include "app/qt_dialogs.h"
#include "app/startup.h"

int main(int argc, char** argv) {
    // Sheets, answers and lists hold clients' data: nothing the program creates is for others.
    ::umask(077);
    QApplication qt(argc, argv);
    // Qt's own texts (dialog buttons, file dialogs) in Spanish like the rest of the program.
    QTranslator qt_texts;
    if (qt_texts.load(QLocale(QLocale::Spanish, QLocale::Argentina), "qtbase", "_",
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QApplication::installTranslator(&qt_texts);
    }
    app::QtDialogs dialogs;
    try {
        // Before any window exists the certifier's notices are free-standing boxes.
        app::StartupState startup = app::run_startup(
            [&dialogs](common::NoticeKind kind, const std::string& title, const std::string& text) {
                dialogs.notice(kind, title, text);
            });
        app::PDFGeneratorApp window(startup, dialogs);
        dialogs.set_parent(&window);
        if (startup.token_check.renewed && startup.token_check.path) {
            dialogs.post(
                [&window, path = *startup.token_check.path] { window.sync_from_file_safe(path); });
        }
        window.show();
        int code = QApplication::exec();
        if (actions::refresh_in_progress()) {
            // A token refresh still running is abandoned: end at once instead of tearing down
            // the dialogs and settings its worker may still reach. The TYS file is replaced
            // atomically, so an abandoned write leaves the old file whole.
            std::cout.flush();
            std::cerr.flush();
            std::_Exit(code);
        }
        return code;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
