#include "cli/console.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

int usage() {
    std::cerr << "Uso:\n"
                 "  quenfa-cli facturar [--yes] [opciones] PLANILLA\n"
                 "  quenfa-cli token\n"
                 "  quenfa-cli convertir LIBRO.xlsx [SALIDA]\n"
                 "  quenfa-cli pdfs [--logo RUTA]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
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
    if (command == "pdfs") {
        return cli::run_pdfs(args);
    }
    return usage();
}
