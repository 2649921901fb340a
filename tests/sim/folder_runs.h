// Working folders made from the sample folder, for the runs against quenfa-sim.

#pragma once

// Working folders made from the sample folder, each with its own settings and token from a
// quenfa-sim, and quenfa-cli runs started in them: the fixture of the tests where several
// folders share one emission journal (the user's, or the firm's on PostgreSQL).

#include "common/fs.h"
#include "tests/cli/run_cli.h"
#include "tests/sim/process.h"
#include "tests/support/build_paths.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace sim_test {

inline const std::string kExamples = test_support::examples_dir();
inline constexpr std::size_t kSampleInvoices = 12; // the sample sheet's rows marked "si", by ID

// The settings of the sample folder with every address pointing at `base_url`, and the journal
// at `journal`.
inline std::string settings_for(const std::string& base_url, const std::string& journal) {
    return std::regex_replace(common::fs::read_file(kExamples + "/.env.example"),
                              std::regex("http://127\\.0\\.0\\.1:8787"), base_url) +
           "\nREGISTRO_EMISIONES=" + journal + "\n";
}

// The prints of the invoices the simulator issued (last field of each line of its log), and
// how many times each.
inline std::map<std::string, int> issued_prints(const std::string& log_file) {
    std::map<std::string, int> prints;
    std::istringstream lines(common::fs::read_file(log_file));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            ++prints[line.substr(line.rfind('\t') + 1)];
        }
    }
    return prints;
}

inline int most_issued(const std::map<std::string, int>& prints) {
    int most = 0;
    for (const auto& [print, n] : prints) {
        most = std::max(most, n);
    }
    return most;
}

class FolderRuns : public test_support::InTempDir {
protected:
    // Settings and proxies of the machine running the tests must not leak into the programs.
    test_support::EnvGuard env_{
        "URL_FACTURADOR", "MAIL_FACTURADOR", "API_KEY_FACTURADOR", "CUIT_REPRESENTANTE",
        "TESTING",        "TYS_FILE",        "URL_CERTIFICADOR",   "REGISTRO_EMISIONES",
        "CURL_CA_BUNDLE", "http_proxy",      "https_proxy",        "HTTP_PROXY",
        "HTTPS_PROXY",    "ALL_PROXY",       "all_proxy",          "PGPASSWORD"};

    void SetUp() override {
        for (const char* key :
             {"URL_FACTURADOR", "MAIL_FACTURADOR", "API_KEY_FACTURADOR", "CUIT_REPRESENTANTE",
              "TESTING", "TYS_FILE", "URL_CERTIFICADOR", "REGISTRO_EMISIONES", "CURL_CA_BUNDLE",
              "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
              "PGPASSWORD"}) {
            test_support::unset_setting(key);
        }
        top_ = std::filesystem::current_path();
        sim_test::ProgramResult made =
            sim_test::run_program({test_support::sim_program(), "--generar-certificado",
                                   "certificado_ejemplo.pem", "llave_ejemplo.key"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }

    // A working folder `name` with the sample sheet, the certificate and `settings`, and its
    // token from the simulator.
    void make_folder(const std::string& name, const std::string& settings) {
        std::filesystem::create_directory(top_ / name);
        for (const char* file : {"facturas_ejemplo.csv", "logo_ejemplo.png"}) {
            std::filesystem::copy_file(kExamples + "/" + file, top_ / name / file);
        }
        for (const char* file : {"certificado_ejemplo.pem", "llave_ejemplo.key"}) {
            std::filesystem::copy_file(top_ / file, top_ / name / file);
        }
        test_support::write_text(top_ / name / ".env", settings);
        std::filesystem::current_path(top_ / name);
        test_support::CliResult token = test_support::run_cli({"token"});
        std::filesystem::current_path(top_);
        ASSERT_EQ(token.exit_code, 0) << token.err;
    }

    // quenfa-cli facturar on the sample sheet, started in folder `name`.
    std::unique_ptr<test_support::CliProcess> start_run(const std::string& name) {
        std::filesystem::current_path(top_ / name);
        auto run = std::make_unique<test_support::CliProcess>(
            std::vector<std::string>{"facturar", "--yes", "--omitir-emitidas",
                                     "facturas_ejemplo.csv"},
            test_support::CliProcess::Output::Files);
        std::filesystem::current_path(top_);
        return run;
    }

    // Waits for a run started in folder `name` (its output files are there).
    test_support::CliResult finish(const std::string& name,
                                   std::unique_ptr<test_support::CliProcess> run) {
        std::filesystem::current_path(top_ / name);
        test_support::CliResult result = run->wait();
        std::filesystem::current_path(top_);
        return result;
    }

    test_support::CliResult cli_in(const std::string& name, const std::vector<std::string>& args) {
        std::filesystem::current_path(top_ / name);
        test_support::CliResult result = test_support::run_cli(args);
        std::filesystem::current_path(top_);
        return result;
    }

    // Marks the rows of the sample sheet in folder `name` whose ID is above `last` not to be
    // issued ("no" in Facturar); with `last` 0, the sample sheet as it is.
    void issue_only_up_to(const std::string& name, int last) {
        std::istringstream lines(common::fs::read_file(kExamples + "/facturas_ejemplo.csv"));
        std::string sheet;
        std::string line;
        while (std::getline(lines, line)) {
            const std::size_t bar = line.find('|');
            if (last > 0 && line.rfind("si|", 0) == 0 &&
                std::stoi(line.substr(bar + 1, line.find('|', bar + 1) - bar - 1)) > last) {
                line.replace(0, 2, "no");
            }
            sheet += line + "\n";
        }
        test_support::write_text(top_ / name / "facturas_ejemplo.csv", sheet);
    }

    // Folder `name`'s runs go to the journal at `first`, then to `second` (REGISTRO_EMISIONES
    // changed), then back to `first`, each run with --omitir-emitidas: 5 invoices of the
    // sample sheet, then the other 7, then none. Every invoice is issued once (`log`, the
    // simulator's log of what it issued). Leaving a shared record (a "postgresql://" place)
    // for a SQLite one is refused until the folder is taken in, as the refusal says.
    void switch_place_and_back(const std::string& name, const std::string& base_url,
                               const std::string& log, const std::string& first,
                               const std::string& second) {
        make_folder(name, settings_for(base_url, first));
        issue_only_up_to(name, 5);
        const test_support::CliResult five = finish(name, start_run(name));
        ASSERT_EQ(five.exit_code, 0) << five.err;
        ASSERT_EQ(issued_prints(log).size(), 5u);

        issue_only_up_to(name, 0);
        test_support::write_text(top_ / name / ".env", settings_for(base_url, second));
        take_in_after_leaving_shared(name, first, second);
        const test_support::CliResult seven = finish(name, start_run(name));
        ASSERT_EQ(seven.exit_code, 0) << seven.err;
        ASSERT_EQ(issued_prints(log).size(), kSampleInvoices);
        EXPECT_EQ(most_issued(issued_prints(log)), 1);

        test_support::write_text(top_ / name / ".env", settings_for(base_url, first));
        take_in_after_leaving_shared(name, second, first);
        const test_support::CliResult back = finish(name, start_run(name));
        EXPECT_EQ(back.exit_code, 0) << back.err;
        EXPECT_NE(back.err.find("No se emitió ninguna factura"), std::string::npos) << back.err;
        const std::map<std::string, int> prints = issued_prints(log);
        EXPECT_EQ(prints.size(), kSampleInvoices);
        EXPECT_EQ(most_issued(prints), 1);
    }

    // From the shared record `from` to the SQLite place `to`: a run refuses and sends nothing
    // until `emitidas --importar` takes the folder in.
    void take_in_after_leaving_shared(const std::string& name, const std::string& from,
                                      const std::string& to) {
        if (from.rfind("postgresql://", 0) != 0 || to.rfind("postgresql://", 0) == 0) {
            return;
        }
        const test_support::CliResult refused = finish(name, start_run(name));
        ASSERT_NE(refused.exit_code, 0) << refused.err;
        ASSERT_NE(refused.err.find("quenfa-cli emitidas --importar"), std::string::npos)
            << refused.err;
        const test_support::CliResult taken =
            cli_in(name, {"emitidas", "--importar", (top_ / name).string()});
        ASSERT_EQ(taken.exit_code, 0) << taken.err;
    }

    std::filesystem::path top_;
};

} // namespace sim_test
