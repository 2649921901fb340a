// quenfa-cli against quenfa-sim with the shared journal on a real PostgreSQL server: what the
// shared journal is for, as users meet it.

#include "common/fs.h"
#include "common/json.h"
#include "facturador/invoice_record.h"
#include "facturador/journal/pg_journal.h"
#include "facturador/run.h"
#include "tests/cli/run_cli.h"
#include "tests/pg/pg_server.h"
#include "tests/sim/folder_runs.h"
#include "tests/sim/process.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using test_support::CliProcess;
using test_support::CliResult;
using test_support::read_text;
using test_support::run_cli;
using test_support::write_text;

using sim_test::issued_prints;
using sim_test::kSampleInvoices;
using sim_test::most_issued;
using sim_test::settings_for;

class SharedJournalRun : public sim_test::FolderRuns {};

// Two people, two folders, one sheet, one database: each invoice is issued once.
TEST_F(SharedJournalRun, TwoProcessesInTwoFoldersOnOneSheetIssueEachInvoiceOnce) {
    pg_test::Server server = pg_test::Server::shared();
    const std::string conninfo = server.conninfo(server.create_database());
    sim_test::SimProcess sim({"--latency", "40", "--estado", "estado.json", "--registro-emitidas",
                              (top_ / "emitidas.log").string()});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    make_folder("ana", settings_for(sim.base_url(), conninfo));
    make_folder("beto", settings_for(sim.base_url(), conninfo));

    auto first = start_run("ana");
    auto second = start_run("beto");
    const CliResult a = finish("ana", std::move(first));
    const CliResult b = finish("beto", std::move(second));
    EXPECT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(b.exit_code, 0) << b.err;

    const std::map<std::string, int> prints = issued_prints((top_ / "emitidas.log").string());
    EXPECT_EQ(prints.size(), kSampleInvoices);
    EXPECT_EQ(most_issued(prints), 1);
    // Between them, every result file once.
    std::size_t results = 0;
    for (const char* name : {"ana", "beto"}) {
        for (const auto& file : fs::recursive_directory_iterator(top_ / name / "resultado")) {
            results += file.is_regular_file();
        }
    }
    EXPECT_EQ(results, kSampleInvoices);

    // The listing, from either folder, shows both machines' folders.
    const CliResult listing = cli_in("beto", {"emitidas", "--csv"});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    std::size_t issued = 0;
    for (auto at = listing.out.find(",emitida,"); at != std::string::npos;
         at = listing.out.find(",emitida,", at + 1)) {
        ++issued;
    }
    EXPECT_EQ(issued, kSampleInvoices) << listing.out;
    EXPECT_NE(listing.out.find("Equipo"), std::string::npos) << listing.out;
    // Each entry names the folder it was sent from (which run got which invoice depends on
    // who held their series first).
    std::istringstream lines(listing.out);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        EXPECT_TRUE(line.find("," + (top_ / "ana").string() + ",") != std::string::npos ||
                    line.find("," + (top_ / "beto").string() + ",") != std::string::npos)
            << line;
    }

    // A third run of the sheet, in either folder, sends nothing.
    const CliResult again = finish("ana", start_run("ana"));
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("No se emitió ninguna factura"), std::string::npos) << again.err;
    EXPECT_EQ(issued_prints((top_ / "emitidas.log").string()).size(), kSampleInvoices);
}

// Two runs in the same numbering series (one represented CUIT, point of sale and type) from
// two folders on one database: the series lock keeps their requests one after another (the
// simulator rejects a request of a series that has one in flight, as the service answers such
// a race with a numbering error), and every invoice of both sheets is issued once.
TEST_F(SharedJournalRun, TwoProcessesInOneSeriesNeverHaveTwoRequestsInFlight) {
    pg_test::Server server = pg_test::Server::shared();
    const std::string conninfo = server.conninfo(server.create_database());
    sim_test::SimProcess sim({"--latency", "120", "--estado", "estado.json", "--registro-emitidas",
                              (top_ / "emitidas.log").string()});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    make_folder("ana", settings_for(sim.base_url(), conninfo));
    make_folder("beto", settings_for(sim.base_url(), conninfo));
    // Beto's sheet: the same series, other invoices (dated a month earlier).
    const std::string sheet = read_text(top_ / "beto" / "facturas_ejemplo.csv");
    write_text(top_ / "beto" / "facturas_ejemplo.csv",
               std::regex_replace(sheet, std::regex("/11/2025"), "/10/2025"));

    auto first = start_run("ana");
    auto second = start_run("beto");
    const CliResult a = finish("ana", std::move(first));
    const CliResult b = finish("beto", std::move(second));
    EXPECT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(b.exit_code, 0) << b.err;
    const std::map<std::string, int> prints = issued_prints((top_ / "emitidas.log").string());
    EXPECT_EQ(prints.size(), 2 * kSampleInvoices);
    EXPECT_EQ(most_issued(prints), 1);
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(sim.log().find("otro pedido en curso"), std::string::npos) << sim.log();
}

// A run that finds its numbering series held by another run (here a journal connection of
// another machine holding every series of the sheet) shows who holds it, and a Ctrl+C while it
// waits stops it: nothing is claimed or sent, and it ends as a stopped run.
TEST_F(SharedJournalRun, ARunWaitingForASeriesShowsWhoHoldsItAndStopsOnCtrlC) {
    pg_test::Server server = pg_test::Server::shared();
    const std::string db = server.create_database();
    const std::string conninfo = server.conninfo(db);
    sim_test::SimProcess sim(
        {"--estado", "estado.json", "--registro-emitidas", (top_ / "emitidas.log").string()});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    make_folder("beto", settings_for(sim.base_url(), conninfo));

    // Ana's run, on another machine, holds every series of the sheet.
    auto ana = facturador::pg_journal::open(conninfo, {"PC-ANA", "/home/ana/nov"});
    std::set<std::string> wait_texts;
    std::vector<std::unique_ptr<facturador::SeriesHold>> holds;
    for (const auto& [id, record] : facturador::read_invoice_records_from_text(
             read_text(top_ / "beto" / "facturas_ejemplo.csv"))) {
        const facturador::Series series = facturador::series_of(record);
        if (wait_texts.insert(facturador::series_wait_text(series, "PC-ANA, /home/ana/nov"))
                .second) {
            holds.push_back(ana->hold_series(series, [](const std::string&) { return false; }));
            ASSERT_NE(holds.back(), nullptr);
        }
    }

    auto run = start_run("beto");
    // What the run printed so far (standard output and error go to files in its folder).
    auto printed = [&] {
        std::string text;
        for (const char* name : {".cli-out", ".cli-err"}) {
            if (fs::exists(top_ / "beto" / name)) {
                text += common::fs::read_file(top_ / "beto" / name);
            }
        }
        return text;
    };
    std::string shown;
    for (int i = 0; i < 400 && shown.empty(); ++i) {
        const std::string text = printed();
        for (const std::string& wait : wait_texts) {
            if (text.find(wait) != std::string::npos) {
                shown = wait;
            }
        }
        if (shown.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_FALSE(shown.empty()) << printed();
    EXPECT_EQ(
        shown.rfind("Esperando: otra emisión (PC-ANA, /home/ana/nov) está enviando la serie ", 0),
        0u)
        << shown;

    run->send_signal(SIGINT);
    const CliResult stopped = finish("beto", std::move(run));
    EXPECT_EQ(stopped.exit_code, 1) << stopped.out << stopped.err;
    EXPECT_NE(stopped.err.find("Emisión detenida"), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("Se detuvo la emisión: 0 "), std::string::npos) << stopped.err;
    EXPECT_EQ(server.query(db, "SELECT count(*) FROM emisiones"), "0");
    EXPECT_FALSE(fs::exists(top_ / "emitidas.log") &&
                 !issued_prints((top_ / "emitidas.log").string()).empty());
    EXPECT_FALSE(fs::exists(top_ / "beto" / "resultado"));
}

// The server goes away in the middle of a run: the run stops before its next request, nothing
// is sent unclaimed, and the run after the server returns finishes the sheet without a second
// CAE for any invoice.
TEST_F(SharedJournalRun, ServerStoppedInTheMiddleOfARunNothingSentUnclaimed) {
    pg_test::Server server = pg_test::Server::start_private();
    const std::string db = server.create_database();
    const std::string conninfo = server.conninfo(db);
    sim_test::SimProcess sim({"--latency", "300", "--estado", "estado.json", "--registro-emitidas",
                              (top_ / "emitidas.log").string()});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    make_folder("ana", settings_for(sim.base_url(), conninfo));

    auto run = start_run("ana");
    // Once some invoices are recorded, the server stops.
    for (int i = 0; i < 200; ++i) {
        if (std::stoi(server.query(db, "SELECT count(*) FROM pg_tables WHERE tablename = "
                                       "'emisiones'")) > 0 &&
            std::stoi(server.query(db, "SELECT count(*) FROM emisiones")) >= 3) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server.halt();
    const CliResult stopped = finish("ana", std::move(run));
    EXPECT_EQ(stopped.exit_code, 1) << stopped.err;
    EXPECT_NE(stopped.err.find("registro de emisiones compartido"), std::string::npos)
        << stopped.err;
    const std::size_t before = issued_prints((top_ / "emitidas.log").string()).size();
    EXPECT_GT(before, 0u);
    EXPECT_LT(before, kSampleInvoices);

    // Nothing can be sent while the server is away.
    const CliResult refused = finish("ana", start_run("ana"));
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_NE(refused.err.find("No se pudo conectar con el registro de emisiones compartido"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(issued_prints((top_ / "emitidas.log").string()).size(), before);

    server.resume();
    const CliResult finished = finish("ana", start_run("ana"));
    EXPECT_EQ(finished.exit_code, 0) << finished.err;
    const std::map<std::string, int> prints = issued_prints((top_ / "emitidas.log").string());
    EXPECT_EQ(prints.size(), kSampleInvoices);
    EXPECT_EQ(most_issued(prints), 1);
    EXPECT_EQ(server.query(db, "SELECT count(*) FROM emisiones WHERE estado = 'emitida'"),
              std::to_string(kSampleInvoices));
    EXPECT_EQ(server.query(db, "SELECT count(*) FROM emisiones WHERE estado = 'enviando'"), "0");
}

// `emitidas --importar` takes a folder's own journal and result files into the shared one;
// the password of the connection is never written into the folder or shown.
TEST_F(SharedJournalRun, ImportOfAFolderAndNoPasswordInAnyFileOrMessage) {
    pg_test::Server server = pg_test::Server::shared();
    const std::string db = server.create_database();
    server.query(db, "GRANT ALL ON SCHEMA public TO con_clave");
    sim_test::SimProcess sim(
        {"--estado", "estado.json", "--registro-emitidas", (top_ / "emitidas.log").string()});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    // November was issued with the folder's own journal.
    make_folder("nov", settings_for(sim.base_url(), "carpeta"));
    ASSERT_EQ(finish("nov", start_run("nov")).exit_code, 0);
    ASSERT_TRUE(fs::exists(top_ / "nov" / "emisiones.sqlite"));

    // December's folder uses the shared journal, with a password from PGPASSWORD.
    test_support::set_setting("PGPASSWORD", pg_test::kTestPassword);
    make_folder("dic", settings_for(sim.base_url(), server.conninfo(db, "con_clave")));
    const CliResult imported = cli_in("dic", {"emitidas", "--importar", (top_ / "nov").string()});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    EXPECT_NE(imported.out.find("Se incorporaron 12 emisiones"), std::string::npos) << imported.out;
    EXPECT_NE(cli_in("dic", {"emitidas", "--importar", (top_ / "nov").string()})
                  .out.find("Se incorporaron 0 emisiones"),
              std::string::npos);
    // The same sheet in December's folder: nothing issued a second time.
    const CliResult run = finish("dic", start_run("dic"));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("No se emitió ninguna factura"), std::string::npos) << run.err;
    EXPECT_EQ(most_issued(issued_prints((top_ / "emitidas.log").string())), 1);

    // A wrong password: refused, never shown.
    const std::string wrong = "otra-Clave-99";
    test_support::set_setting("PGPASSWORD", wrong);
    const CliResult refused = cli_in("dic", {"emitidas"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("No se pudo conectar"), std::string::npos) << refused.err;
    const CliResult refused_run = finish("dic", start_run("dic"));
    EXPECT_EQ(refused_run.exit_code, 1);
    for (const CliResult* r : {&imported, &run, &refused, &refused_run}) {
        for (const std::string& secret : {std::string(pg_test::kTestPassword), wrong}) {
            EXPECT_EQ(r->out.find(secret), std::string::npos) << r->out;
            EXPECT_EQ(r->err.find(secret), std::string::npos) << r->err;
        }
    }
    for (const auto& file : fs::recursive_directory_iterator(top_)) {
        if (file.is_regular_file() && !file.is_symlink()) {
            const std::string bytes = common::fs::read_file(file.path());
            EXPECT_EQ(bytes.find(pg_test::kTestPassword), std::string::npos) << file.path();
            EXPECT_EQ(bytes.find(wrong), std::string::npos) << file.path();
        }
    }
}

// The folder's runs go to its own journal, then to the shared one, then back (and the other way
// round): each run with --omitir-emitidas issues only what no run issued before.
TEST_F(SharedJournalRun, FromTheFolderToTheServerAndBackNothingIsIssuedTwice) {
    pg_test::Server server = pg_test::Server::shared();
    const std::string conninfo = server.conninfo(server.create_database());
    const std::string log = (top_ / "emitidas.log").string();
    sim_test::SimProcess sim({"--estado", "estado.json", "--registro-emitidas", log});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    switch_place_and_back("nov", sim.base_url(), log, "carpeta", conninfo);
}

TEST_F(SharedJournalRun, FromTheServerToTheFolderAndBackNothingIsIssuedTwice) {
    pg_test::Server server = pg_test::Server::shared();
    const std::string conninfo = server.conninfo(server.create_database());
    const std::string log = (top_ / "emitidas.log").string();
    sim_test::SimProcess sim({"--estado", "estado.json", "--registro-emitidas", log});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    switch_place_and_back("nov", sim.base_url(), log, conninfo, "carpeta");
}

} // namespace
