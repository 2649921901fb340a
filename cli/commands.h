// The table of quenfa-cli's subcommands, each with its entry point and help.

#pragma once

#include <string>
#include <vector>

// The table of quenfa-cli's subcommands, and each subcommand's entry point and help (each
// defined in the file named after it, beside its help).
namespace cli {

// One subcommand as the dispatcher and the general help list it.
struct Command {
    const char* name;    // "facturar"
    const char* summary; // one line for the general help
    const char* (*help)();
    int (*run)(const std::vector<std::string>& args);
};

// Every subcommand in the order the general help lists them.
const std::vector<Command>& commands();

// Each subcommand: arguments after its name; returns the process exit code
// (0 success, 1 failure notice, 2 bad usage).
int run_facturar(const std::vector<std::string>& args);
int run_token(const std::vector<std::string>& args);
int run_convertir(const std::vector<std::string>& args);
int run_emitidas(const std::vector<std::string>& args);
int run_resumen(const std::vector<std::string>& args);
int run_pdfs(const std::vector<std::string>& args);
int run_validar(const std::vector<std::string>& args);

// The Spanish help of each subcommand ("quenfa-cli facturar --help"), kept beside the command.
const char* facturar_help();
const char* token_help();
const char* convertir_help();
const char* emitidas_help();
const char* resumen_help();
const char* pdfs_help();
const char* validar_help();

} // namespace cli
