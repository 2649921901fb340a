// quenfa-cli against quenfa-sim while REGISTRO_EMISIONES moves the record between its three
// places (the folder's emisiones.sqlite, the user's journal, the shared one on PostgreSQL): an
// invoice whose answer never arrived while the record was in one place is named, and never sent
// again, by a run that uses another.

#include "tests/cli/run_cli.h"
#include "tests/pg/pg_server.h"
#include "tests/sim/folder_runs.h"
#include "tests/sim/process.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>

namespace {

using sim_test::issued_prints;
using sim_test::kSampleInvoices;
using sim_test::most_issued;
using sim_test::settings_for;
using test_support::CliResult;

// A move of the record: the place used first (and known to the folder), the place where an
// answer was lost, then the first again. "postgresql" stands for the test server's database.
struct Move {
    const char* to;
    const char* from;
};

void PrintTo(const Move& move, std::ostream* out) {
    *out << move.from << " -> " << move.to;
}

class PlaceSwitch : public sim_test::FolderRuns, public ::testing::WithParamInterface<Move> {};

TEST_P(PlaceSwitch, AnUnknownOutcomeHeldByTheOtherPlaceIsNotSentAgain) {
    const Move& move = GetParam();
    pg_test::Server server = pg_test::Server::shared();
    const std::string conninfo = server.conninfo(server.create_database());
    auto place = [&](const std::string& name) { return name == "postgresql" ? conninfo : name; };
    const std::string log = (top_ / "emitidas.log").string();
    sim_test::SimProcess sim({"--estado", "estado.json", "--registro-emitidas", log});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    // A service whose answers never arrive whole: a redirect after the request went out.
    test_support::FakeServer lost;
    lost.set_default_answer({302, "<a href=\"https://otro\">movido</a>", "text/html"});

    make_folder("nov", settings_for(sim.base_url(), place(move.to)));
    const std::string sample = test_support::read_text(top_ / "nov" / "facturas_ejemplo.csv");
    test_support::write_text(top_ / "nov" / "diciembre.csv",
                             std::regex_replace(sample, std::regex("/11/2025"), "/12/2025"));
    // The first place knows the folder: November's sheet was issued with it.
    ASSERT_EQ(finish("nov", start_run("nov")).exit_code, 0);
    ASSERT_EQ(issued_prints(log).size(), kSampleInvoices);

    // Moved: December's first invoice went out and its answer was lost.
    test_support::write_text(top_ / "nov" / ".env",
                             settings_for(lost.base_url(), place(move.from)));
    if (std::string(move.to) == "postgresql") {
        // Off the shared journal, which a SQLite place cannot read, the folder is taken in
        // first (the run refuses until then: LeavingTheSharedJournal).
        const CliResult taken = cli_in("nov", {"emitidas", "--importar", (top_ / "nov").string()});
        ASSERT_EQ(taken.exit_code, 0) << taken.err;
    }
    const std::vector<std::string> december = {"facturar", "--yes", "--omitir-emitidas",
                                               "diciembre.csv"};
    const CliResult unknown = cli_in("nov", december);
    ASSERT_EQ(lost.request_count(), 1u) << unknown.err;
    std::smatch named;
    ASSERT_TRUE(std::regex_search(unknown.err, named,
                                  std::regex("La factura (\\S+) puede haber sido emitida")))
        << unknown.err;
    const std::string id = named[1];

    // Back: December's sheet sends the other invoices and names the unknown one.
    test_support::write_text(top_ / "nov" / ".env", settings_for(sim.base_url(), place(move.to)));
    const CliResult back = cli_in("nov", december);
    EXPECT_EQ(back.exit_code, 0) << back.err;
    EXPECT_NE(back.err.find("Sin respuesta (verificar en el servicio): " + id), std::string::npos)
        << back.err;
    const std::map<std::string, int> prints = issued_prints(log);
    EXPECT_EQ(prints.size(), 2 * kSampleInvoices - 1) << back.err;
    EXPECT_EQ(most_issued(prints), 1);
    EXPECT_EQ(lost.request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(EveryPlace, PlaceSwitch,
                         ::testing::Values(Move{"carpeta", "usuario"},
                                           Move{"postgresql", "usuario"},
                                           Move{"usuario", "carpeta"},
                                           Move{"postgresql", "carpeta"}),
                         [](const ::testing::TestParamInfo<Move>& info) {
                             return std::string("From_") + info.param.from + "_to_" + info.param.to;
                         });

// The record moved off PostgreSQL (to `to`) after an answer was lost there: the shared journal
// cannot be read without its address, so the run refuses, sending nothing, until the folder is
// taken into the new place.
class LeavingTheSharedJournal : public sim_test::FolderRuns,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(LeavingTheSharedJournal, RefusesUntilTheFolderIsTakenIn) {
    pg_test::Server server = pg_test::Server::shared();
    const std::string conninfo = server.conninfo(server.create_database());
    const std::string log = (top_ / "emitidas.log").string();
    sim_test::SimProcess sim({"--estado", "estado.json", "--registro-emitidas", log});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    test_support::FakeServer lost;
    lost.set_default_answer({302, "<a href=\"https://otro\">movido</a>", "text/html"});

    make_folder("nov", settings_for(sim.base_url(), conninfo));
    test_support::write_text(top_ / "nov" / ".env", settings_for(lost.base_url(), conninfo));
    const CliResult unknown =
        cli_in("nov", {"facturar", "--yes", "--omitir-emitidas", "facturas_ejemplo.csv"});
    ASSERT_EQ(lost.request_count(), 1u) << unknown.err;
    ASSERT_NE(unknown.err.find("puede haber sido emitida"), std::string::npos) << unknown.err;

    test_support::write_text(top_ / "nov" / ".env", settings_for(sim.base_url(), GetParam()));
    const CliResult refused =
        cli_in("nov", {"facturar", "--yes", "--omitir-emitidas", "facturas_ejemplo.csv"});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("Esta carpeta de trabajo emitió con el registro de emisiones "
                               "compartido (base "),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("quenfa-cli emitidas --resolver"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("quenfa-cli emitidas --importar"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("con_clave"), std::string::npos) << refused.err;
    EXPECT_TRUE(issued_prints(log).empty());
    EXPECT_EQ(lost.request_count(), 1u);

    // Checked at the service (the redirect issued nothing): taken in, the folder runs.
    const CliResult taken = cli_in("nov", {"emitidas", "--importar", (top_ / "nov").string()});
    ASSERT_EQ(taken.exit_code, 0) << taken.err;
    const CliResult after =
        cli_in("nov", {"facturar", "--yes", "--omitir-emitidas", "facturas_ejemplo.csv"});
    EXPECT_EQ(after.exit_code, 0) << after.err;
    EXPECT_EQ(issued_prints(log).size(), kSampleInvoices) << after.err;
}

INSTANTIATE_TEST_SUITE_P(ToEveryOtherPlace, LeavingTheSharedJournal,
                         ::testing::Values("usuario", "carpeta"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string("To_") + info.param;
                         });

// The shared journal's database dropped and made again (or another put in its place): the
// folder's mark names the journal it issued with, and a run refuses until the folder is taken in.
class SharedJournalMadeAgain : public sim_test::FolderRuns {};

TEST_F(SharedJournalMadeAgain, RefusesUntilTheFolderIsTakenIn) {
    pg_test::Server server = pg_test::Server::shared();
    const std::string database = server.create_database();
    const std::string conninfo = server.conninfo(database);
    const std::string log = (top_ / "emitidas.log").string();
    sim_test::SimProcess sim({"--estado", "estado.json", "--registro-emitidas", log});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    make_folder("nov", settings_for(sim.base_url(), conninfo));
    ASSERT_EQ(finish("nov", start_run("nov")).exit_code, 0);
    ASSERT_EQ(issued_prints(log).size(), kSampleInvoices);

    server.query("postgres", "DROP DATABASE " + database + " WITH (FORCE)");
    server.query("postgres", "CREATE DATABASE " + database + " OWNER emisor");
    test_support::write_text(
        top_ / "nov" / "diciembre.csv",
        std::regex_replace(test_support::read_text(top_ / "nov" / "facturas_ejemplo.csv"),
                           std::regex("/11/2025"), "/12/2025"));
    const std::vector<std::string> december = {"facturar", "--yes", "--omitir-emitidas",
                                               "diciembre.csv"};
    const CliResult refused = cli_in("nov", december);
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("Esta carpeta de trabajo emitió con otro registro de emisiones "
                               "compartido (base " +
                               database),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(issued_prints(log).size(), kSampleInvoices);

    const CliResult taken = cli_in("nov", {"emitidas", "--importar", (top_ / "nov").string()});
    ASSERT_EQ(taken.exit_code, 0) << taken.err;
    const CliResult after = cli_in("nov", december);
    EXPECT_EQ(after.exit_code, 0) << after.err;
    EXPECT_EQ(issued_prints(log).size(), 2 * kSampleInvoices) << after.err;
    EXPECT_EQ(most_issued(issued_prints(log)), 1);
}

} // namespace
