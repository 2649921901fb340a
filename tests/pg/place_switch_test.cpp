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

} // namespace
