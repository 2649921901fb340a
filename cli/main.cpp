#include "cli/console.h"
#include "cli/validar.h"

#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

int usage() {
    std::cerr << "Uso:\n"
                 "  quenfa-cli facturar [--yes] [opciones] PLANILLA\n"
                 "  quenfa-cli token\n"
                 "  quenfa-cli convertir LIBRO.xlsx [SALIDA]\n"
                 "  quenfa-cli validar PLANILLA [--json]\n";
    return 2;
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
    if (command == "facturar") {
        return cli::run_facturar(args);
    }
    if (command == "token") {
        return cli::run_token(args);
    }
    if (command == "convertir") {
        return cli::run_convertir(args);
    }
    if (command == "validar") {
        return cli::run_validar(args);
    }
    return usage();
}
