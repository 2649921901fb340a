// quenfa-cli emitidas while a run of quenfa-cli facturar has an invoice in flight, over the three
// places of the record (the folder's journal, the user's, the shared one on PostgreSQL): the
// entry is "en curso" and cannot be settled while its run lives; once the run dies it is an
// unknown outcome, settled as any other.

#include "tests/cli/run_cli.h"
#include "tests/pg/pg_server.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/gate.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::CliProcess;
using test_support::CliResult;
using test_support::run_cli;
using test_support::write_text;

std::string issued(int number) {
    return R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {)"
           R"("FECAESolicitarResult": {"FeDetResp": {"FECAEDetResponse": {"CbteDesde": )" +
           std::to_string(number) + R"(, "CAE": "74000000000001"}}}}}}}})";
}

bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The listing's CSV row of sheet ID `id` ("" when none).
std::string row_of(const std::string& csv, const std::string& id) {
    std::size_t start = 0;
    while (start < csv.size()) {
        std::size_t end = csv.find('\n', start);
        if (end == std::string::npos) {
            end = csv.size();
        }
        const std::string line = csv.substr(start, end - start);
        // Ambiente, Fecha, CUIT, ID, ...
        std::size_t field = 0, at = 0;
        for (; field < 3 && at != std::string::npos; ++field) {
            at = line.find(',', at);
            at = at == std::string::npos ? at : at + 1;
        }
        if (at != std::string::npos && line.compare(at, id.size() + 1, id + ",") == 0) {
            return line;
        }
        start = end + 1;
    }
    return {};
}

class InFlightEntry : public test_support::InTempDir,
                      public ::testing::WithParamInterface<const char*> {
protected:
    test_support::EnvGuard env_{"URL_FACTURADOR",     "MAIL_FACTURADOR", "API_KEY_FACTURADOR",
                                "CUIT_REPRESENTANTE", "TESTING",         "TYS_FILE",
                                "REGISTRO_EMISIONES"};
    test_support::FakeServer server_;
    std::shared_ptr<test_support::Gate> gate_ = std::make_shared<test_support::Gate>();

    void SetUp() override {
        for (const char* key :
             {"URL_FACTURADOR", "MAIL_FACTURADOR", "API_KEY_FACTURADOR", "CUIT_REPRESENTANTE",
              "TESTING", "TYS_FILE", "REGISTRO_EMISIONES"}) {
            test_support::unset_setting(key);
        }
        std::string place = GetParam();
        if (place == "postgresql") {
            const pg_test::Server pg = pg_test::Server::shared();
            place = pg.conninfo(pg.create_database());
        }
        write_text(".env", "URL_FACTURADOR=" + server_.base_url() +
                               "\nMAIL_FACTURADOR=yo@estudio.com\nAPI_KEY_FACTURADOR=K1\n"
                               "CUIT_REPRESENTANTE=20999999999\nTESTING=si\n"
                               "REGISTRO_EMISIONES=" +
                               place + "\n");
        write_text("planilla.csv",
                   invoice_sheet::pipe_csv({invoice_sheet::clean_row({{"ID", "1"}})}));
        // The service keeps its answer back until the test has looked.
        server_.set_handler([gate = gate_](const test_support::RecordedRequest&) {
            gate->pass();
            return test_support::CannedAnswer{200, issued(4)};
        });
    }
    void TearDown() override { gate_->open(); }
};

TEST_P(InFlightEntry, IsShownInProgressAndRefusedUntilItsRunDies) {
    // On a terminal of its own: the listings below write their output files in this folder.
    CliProcess run({"facturar", "--yes", "--token", "TOK", "--sign", "SIG", "planilla.csv"},
                   CliProcess::Output::Terminal);
    // The invoice was claimed and sent: its request is at the service, unanswered.
    ASSERT_TRUE(wait_until([&] { return server_.request_count() == 1; }));

    const CliResult csv = run_cli({"emitidas", "--csv"});
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    EXPECT_NE(row_of(csv.out, "1").find(",en curso,"), std::string::npos) << csv.out;
    const CliResult listing = run_cli({"emitidas"});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    EXPECT_NE(listing.out.find("1 emisiones; 1 en curso: una emisión abierta espera su respuesta"),
              std::string::npos)
        << listing.out;
    EXPECT_EQ(listing.out.find("DESCONOCIDO"), std::string::npos) << listing.out;

    // Neither what the user may have found is written while the run lives.
    const std::vector<std::vector<std::string>> settlements = {
        {"emitidas", "--resolver", "1", "--no-emitida"},
        {"emitidas", "--resolver", "1", "--emitida", "--numero", "4", "--cae", "74000000000001"}};
    for (const auto& settle : settlements) {
        const CliResult refused = run_cli(settle);
        EXPECT_EQ(refused.exit_code, 1) << settle[3];
        EXPECT_NE(refused.err.find("está en curso: una emisión que sigue abierta la está enviando "
                                   "y espera la respuesta del servicio. Espere a que esa emisión "
                                   "termine"),
                  std::string::npos)
            << refused.err;
    }

    // The run dies with its request in flight: an unknown outcome, settled as today.
    run.send_signal(SIGKILL);
    EXPECT_EQ(run.wait().exit_code, 128 + SIGKILL);
    gate_->open();
    const CliResult after = run_cli({"emitidas", "--csv"});
    ASSERT_EQ(after.exit_code, 0) << after.err;
    EXPECT_NE(row_of(after.out, "1").find(",DESCONOCIDO (verificar),"), std::string::npos)
        << after.out;
    const CliResult settled = run_cli(settlements[0]);
    EXPECT_EQ(settled.exit_code, 0) << settled.err;
    EXPECT_NE(settled.out.find("anotada como no emitida"), std::string::npos) << settled.out;
}

INSTANTIATE_TEST_SUITE_P(EveryPlace, InFlightEntry,
                         ::testing::Values("carpeta", "usuario", "postgresql"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

} // namespace
