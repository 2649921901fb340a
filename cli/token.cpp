// quenfa-cli token: the token and sign refreshed through the certifier.

#include "actions/credentials.h"
#include "actions/startup.h"
#include "cli/commands.h"
#include "cli/console.h"

#include <exception>
#include <iostream>

namespace cli {

const char* token_help() {
    return "Uso: quenfa-cli token\n"
           "\n"
           "Renueva Token y Sign con el certificador, como \"Refrescar Token y Sign\", y los\n"
           "guarda en el archivo TYS_FILE (por defecto tys.json) de la carpeta actual. La\n"
           "configuración del certificador se toma de .env. Con TESTING activo se piden los\n"
           "del ambiente de pruebas y se guardan aparte, en TYS_FILE_TESTING (por defecto\n"
           "tys_pruebas.json): el archivo de producción no se toca.\n"
           "\n"
           "Opciones:\n"
           "  -h, --help       muestra esta ayuda\n"
           "\n"
           "Salida: 0 si se guardó el archivo, 1 si no, 2 si el uso es incorrecto.\n";
}

// `quenfa-cli token`: the "Refrescar Token y Sign" refresh in the foreground. Always calls
// the certifier; exit 0 when it stored the TYS file, 1 otherwise, 2 on bad usage.
int run_token(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::cerr << "Uso: quenfa-cli token\n"
                     "Renueva Token y Sign con el certificador y los guarda en el archivo "
                     "TYS_FILE (por defecto tys.json) de la carpeta actual.\n";
        return 2;
    }
    ConsoleDialogs dialogs(false);
    try {
        actions::load_settings_at_start();
    } catch (const std::exception& e) {
        dialogs.notice(common::NoticeKind::Error, "Error", e.what());
        return 1;
    }
    if (!actions::check_refresh_prerequisites(dialogs)) {
        return 1;
    }
    ConsoleState state;
    // ConsoleDialogs runs posted work at once, so the worker finishes before it returns.
    return actions::worker(state, dialogs) ? 0 : 1;
}

} // namespace cli
