// Tests of quenfa-cli's general help and each subcommand's help.

#include "tests/cli/run_cli.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_support::CliResult;
using test_support::run_cli;

// Starts quenfa-cli as a process of its own and checks what a user sees of its help: the exit
// code, standard output and standard error. Help and version must go to standard output with exit
// 0, bad usage to standard error with exit 2, and output that can't be written ends with exit 1.
// The list of commands is parsed out of the general help, so a command added there is checked for
// help of its own without a change here. The fixture adds nothing to its base; one test relies on
// the current directory holding no files at its start.
class CliHelp : public test_support::InTempDir {};

TEST_F(CliHelp, AClosedStandardOutputEndsWithExitOneAndAMessageNotWithSigpipe) {
    const std::string message = "Error: no se pudo escribir la salida estándar (¿se cerró la "
                                "tubería o el archivo de destino?); la salida está incompleta.\n";
    // The first element names its type in full because the range of a braced list takes its
    // element type from it; the bare braces after it convert to that type.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"--version"},
                                                 {"emitidas", "--help"},
                                                 {"convertir", "no-existe.xlsx", "salida.csv"}}) {
        // Writing to a pipe nobody reads raises SIGPIPE, which kills a process that leaves it at
        // its default. A shell reports that as 128 + 13 = 141, hence the hint in the message
        // below.
        test_support::CliProcess cli(args, test_support::CliProcess::Output::ClosedPipe);
        CliResult r = cli.wait();
        if (args[0] == "convertir") {
            // Fails before writing anything: its own failure, with its own message only.
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err.find(message), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << args[0] << " (141 is SIGPIPE)";
        EXPECT_EQ(r.err, message) << args[0];
    }
}

// The names under "Comandos:" in the general help, up to the blank line that ends the list.
std::vector<std::string> listed_commands(const std::string& help) {
    // Stays empty when the help has no "Comandos:" line. A line such as "  emitidas   lista el
    // registro" adds "emitidas".
    std::vector<std::string> names;
    std::istringstream lines(help);
    std::string line;
    bool in_list = false;
    while (std::getline(lines, line)) {
        if (line == "Comandos:") {
            in_list = true;
        } else if (in_list && line.empty()) {
            break;
        } else if (in_list) {
            std::istringstream words(line);
            std::string name;
            // Extraction skips the indentation and stops at the next space, so the description is
            // left out.
            words >> name;
            names.push_back(name);
        }
    }
    return names;
}

TEST_F(CliHelp, HelpAndVersionGoToStandardOutputWithExitZero) {
    // Just the first line of each output is compared. planilla.csv is never created, so the case
    // that names it also shows that -h wins over running the command.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--help"}, "Uso: quenfa-cli COMANDO [OPCIONES]\n"},
        {{"-h"}, "Uso: quenfa-cli COMANDO [OPCIONES]\n"},
        {{"--version"}, std::string("quenfa-cli ") + QUENFA_VERSION + "\n"},
        {{"facturar", "--help"}, "Uso: quenfa-cli facturar [--yes] [opciones] PLANILLA\n"},
        {{"facturar", "--yes", "planilla.csv", "-h"},
         "Uso: quenfa-cli facturar [--yes] [opciones] PLANILLA\n"},
        {{"token", "--help"}, "Uso: quenfa-cli token\n"},
        {{"convertir", "-h"}, "Uso: quenfa-cli convertir LIBRO.xlsx [SALIDA]\n"},
    };
    for (const auto& [args, first_line] : cases) {
        CliResult r = run_cli(args);
        EXPECT_EQ(r.exit_code, 0) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        EXPECT_EQ(r.out.substr(0, first_line.size()), first_line) << args[0];
    }
    // Asking for help runs nothing: no invoice run, no conversion output.
    EXPECT_TRUE(std::filesystem::is_empty("."));
}

TEST_F(CliHelp, EveryListedCommandHasItsOwnHelp) {
    CliResult general = run_cli({"--help"});
    std::vector<std::string> names = listed_commands(general.out);
    // Also guards the loop below: with an empty list of names it would pass without checking a
    // thing.
    for (const char* expected : {"facturar", "token", "convertir"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    }
    for (const std::string& name : names) {
        CliResult r = run_cli({name, "--help"});
        EXPECT_EQ(r.exit_code, 0) << name;
        // rfind with position 0 can match at the very start only, so this reads "begins with".
        EXPECT_EQ(r.out.rfind("Uso: quenfa-cli " + name, 0), 0u) << name << ": " << r.out;
        EXPECT_NE(r.out.find("--help"), std::string::npos) << name;
    }
}

// `emitidas` lists the record REGISTRO_EMISIONES names (the user's, the folder's or the
// shared one), not only the current folder's.
TEST_F(CliHelp, TheListingsHelpSaysWhichRecordItShows) {
    const std::string general = run_cli({"--help"}).out;
    // The newline and two spaces tie the match to the start of a list entry; a mention of the word
    // inside other text doesn't count.
    const std::size_t line = general.find("\n  emitidas");
    ASSERT_NE(line, std::string::npos) << general;
    // Cuts out the one line without its newlines: with the match at 100 and the next newline at
    // 180, it takes 79 characters from 101 to 179.
    EXPECT_EQ(general.substr(line + 1, general.find('\n', line + 1) - line - 1),
              "  emitidas   lista el registro de emisiones que indica REGISTRO_EMISIONES")
        << general;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"emitidas", "--help"}}) {
        const std::string help = run_cli(args).out;
        // Neither help may tie the record to the current folder.
        for (const char* old :
             {"registro de emisiones de esta carpeta", "registro de esta carpeta"}) {
            EXPECT_EQ(help.find(old), std::string::npos) << help;
        }
        EXPECT_NE(help.find("REGISTRO_EMISIONES"), std::string::npos) << help;
    }
}

TEST_F(CliHelp, PdfsHelpTellsWhereEachTaxpayersLogoGoes) {
    CliResult r = run_cli({"pdfs", "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("logos/<CUIT>.png (o logos/<CUIT>.jpg)"), std::string::npos) << r.out;
}

TEST_F(CliHelp, BadUsageStillGoesToStandardErrorWithExitTwo) {
    // The first case is a call with no arguments. In the third, one extra word turns the valid
    // --version into bad usage.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"nada"}, {"--version", "x"}, {"--ayuda"}}) {
        CliResult r = run_cli(args);
        // Labelled by size because args[0] doesn't exist in the empty case.
        EXPECT_EQ(r.exit_code, 2) << args.size();
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Uso: quenfa-cli COMANDO"), std::string::npos);
    }
}

} // namespace
