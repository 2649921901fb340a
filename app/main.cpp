// The window program's entry point: its options, the Qt application, start-up and the main window.

#include "actions/credentials.h"
#include "app/main_window.h"
#include "app/qt_dialogs.h"
#include "app/startup.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

namespace {

// "--help" and "--version" answer on standard output before any window or display is needed.
std::optional<int> answer_option(int argc, char** argv) {
    if (argc != 2) {
        return std::nullopt;
    }
    std::string option = argv[1];
    if (option == "--version") {
        std::cout << "quenfa " << QUENFA_VERSION << std::endl;
    } else if (option == "--help" || option == "-h") {
        std::cout << "Uso: quenfa [--help | --version]\n"
                     "\n"
                     "Quenfa emite facturas electrónicas en lote desde una planilla, guarda los\n"
                     "pedidos y las respuestas como JSON y genera sus PDF. Trabaja en la carpeta\n"
                     "desde la que se inicia: allí crea .env desde la plantilla .env.example y\n"
                     "guarda credenciales, respuestas y PDF.\n"
                     "\n"
                     "Opciones:\n"
                     "  -h, --help     muestra esta ayuda\n"
                     "  --version      muestra la versión\n"
                     "\n"
                     "Las mismas acciones sin ventana: quenfa-cli --help\n"
                  << std::flush;
    } else {
        return std::nullopt;
    }
    return std::cout ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (std::optional<int> code = answer_option(argc, argv)) {
        return *code;
    }
    // Sheets, answers and lists hold clients' data: nothing the program creates is for others.
    ::umask(077);
    QApplication qt(argc, argv);
    // Lets the desktop match the window with the menu entry (and its icon) the package installs.
    QGuiApplication::setDesktopFileName(QStringLiteral("quenfa"));
    // Qt's own texts (dialog buttons, file dialogs) in Spanish like the rest of the program.
    QTranslator qt_texts;
    if (qt_texts.load(QLocale(QLocale::Spanish, QLocale::Argentina), "qtbase", "_",
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QApplication::installTranslator(&qt_texts);
    }
    app::QtDialogs dialogs;
    try {
        // Before any window exists the certifier's notices are free-standing boxes.
        actions::StartupValues startup = app::run_startup(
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
