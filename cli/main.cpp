#include "cli/console.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The general help: "quenfa-cli --help".
void print_help(std::ostream& out) {
    out << "Uso: quenfa-cli COMANDO [OPCIONES]\n"
           "\n"
           "Las acciones de Quenfa sin ventana, en la carpeta actual (la que tiene .env).\n"
           "\n"
           "Comandos:\n";
    size_t width = 0;
    for (const cli::Command& command : cli::commands()) {
        width = std::max(width, std::string(command.name).size());
    }
    for (const cli::Command& command : cli::commands()) {
        std::string name = command.name;
        out << "  " << name << std::string(width - name.size() + 2, ' ') << command.summary << '\n';
    }
    out << "\n"
           "Opciones:\n"
           "  -h, --help     muestra esta ayuda\n"
           "  --version      muestra la versión\n"
           "\n"
           "\"quenfa-cli COMANDO --help\" muestra la ayuda de cada comando.\n"
           "Los avisos se escriben en la salida de error como \"título: texto\".\n"
           "Salida: 0 éxito, 1 falla (o confirmación respondida con no), 2 uso incorrecto.\n";
}

int usage() {
    print_help(std::cerr);
    return 2;
}

bool is_help(const std::string& arg) {
    return arg == "--help" || arg == "-h";
}

// Writes `text` to standard output; a failed write (a closed pipe, a full disk) is a failure.
int print(const std::string& text) {
    std::cout << text << std::flush;
    return std::cout ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // Sheets, answers and lists hold clients' data: nothing the program creates is for others.
    ::umask(077);
    if (argc < 2) {
        return usage();
    }
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (is_help(command) && args.empty()) {
        std::ostringstream text;
        print_help(text);
        return print(text.str());
    }
    if (command == "--version" && args.empty()) {
        return print(std::string("quenfa-cli ") + QUENFA_VERSION + "\n");
    }
    for (const cli::Command& known : cli::commands()) {
        if (command == known.name) {
            if (std::any_of(args.begin(), args.end(), is_help)) {
                return print(known.help());
            }
            return known.run(args);
        }
    }
    return usage();
}
