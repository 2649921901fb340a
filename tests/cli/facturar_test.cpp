// Tests of quenfa-cli facturar against a fake invoicing service, interruptions included.

#include "common/json.h"
#include "tests/cli/run_cli.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_certifier.h"
#include "tests/support/fake_server.h"
#include "tests/support/gate.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/invoice_workbook.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::run_cli;
using test_support::write_text;

// Builds the service's answer for one issued invoice. The number comes back in the name of the
// result file: issued(4) for the row with ID 2 ends as 2-30712345671-1-3-4-.json, so tests choose
// it to recognise their own file.
std::string issued(int number) {
    return R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {)"
           R"("FECAESolicitarResult": {"FeDetResp": {"FECAEDetResponse": {"CbteDesde": )" +
           std::to_string(number) + R"(, "CAE": "7400"}}}}}}}})";
}

// Each test starts from a .env that points at the fake server, with testing on, and from a sheet
// of two clean rows. Tests that need something else overwrite those files before they start the
// program.
class CliFacturar : public test_support::InTempDir {
protected:
    // Lists the same six names that SetUp unsets; a setting added to one list belongs in the other
    // as well.
    test_support::EnvGuard env_{"URL_FACTURADOR",     "MAIL_FACTURADOR", "API_KEY_FACTURADOR",
                                "CUIT_REPRESENTANTE", "TESTING",         "TYS_FILE"};
    test_support::FakeServer server_;

    void SetUp() override {
        // Values exported in the shell that runs the tests must not reach the program: the
        // expectations rest on the .env written below.
        for (const char* key : {"URL_FACTURADOR", "MAIL_FACTURADOR", "API_KEY_FACTURADOR",
                                "CUIT_REPRESENTANTE", "TESTING", "TYS_FILE"}) {
            test_support::unset_setting(key);
        }
        // Written for each test because the server's address is known only once server_ exists.
        // TESTING=si is what sends the results under pruebas/.
        write_text(".env", "URL_FACTURADOR=" + server_.base_url() +
                               "\nMAIL_FACTURADOR=yo@estudio.com\nAPI_KEY_FACTURADOR=K1\n"
                               "CUIT_REPRESENTANTE=20999999999\nTESTING=si\n");
        // Tests that use this sheet unchanged count on its two rows: a complete run makes two
        // requests.
        write_text("planilla.csv",
                   invoice_sheet::pipe_csv({invoice_sheet::clean_row({{"ID", "1"}}),
                                            invoice_sheet::clean_row({{"ID", "2"}})}));
    }
};

TEST_F(CliFacturar, IssuesEveryInvoiceWithTheSettings) {
    // Both requests get this one answer, so both invoices come back with number 4; the ID in front
    // keeps their result files apart.
    server_.set_default_answer({200, issued(4)});
    test_support::CliResult r =
        run_cli({"facturar", "--yes", "--token", "TOK", "--sign", "SIG", "planilla.csv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Éxito: Facturas generadas exitosamente."), std::string::npos) << r.err;
    // An ASSERT, since the lines below index the first request and would read out of bounds if
    // none had arrived.
    ASSERT_EQ(server_.request_count(), 2u);
    const auto requests = server_.requests();
    EXPECT_EQ(requests[0].query, "mail=yo@estudio.com&api_key=K1&cuit_representante=20999999999");
    EXPECT_NE(requests[0].body.find(R"("Token": "TOK", "Sign": "SIG")"), std::string::npos);
    EXPECT_NE(requests[0].body.find(R"("testing": true)"), std::string::npos);
    // The name starts with the ID of the second row and carries the number 4 from the canned
    // answer, so this file shows that the run reached the last row.
    EXPECT_TRUE(fs::exists("pruebas/resultado/20111111112/2-30712345671-1-3-4-.json"));
    EXPECT_FALSE(fs::exists("pruebas/error.txt"));
}

// Each option is given a value that differs from the one in .env, --no-testing against TESTING=si
// included, so a setting that won over its option would show in the request.
TEST_F(CliFacturar, OptionsOverrideTheSettings) {
    server_.set_default_answer({200, issued(4)});
    test_support::CliResult r =
        run_cli({"facturar", "--yes", "--mail", "otro@x.com", "--api-key", "K2", "--token", "T",
                 "--sign", "S", "--cuit", "27000000006", "--no-testing", "planilla.csv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_GE(server_.request_count(), 1u);
    const auto request = server_.requests()[0];
    EXPECT_EQ(request.query, "mail=otro@x.com&api_key=K2&cuit_representante=27000000006");
    EXPECT_NE(request.body.find(R"("Token": "T", "Sign": "S")"), std::string::npos);
    EXPECT_NE(request.body.find(R"("testing": false)"), std::string::npos);
}

// Neither --token nor --sign is passed and the folder has no TYS file, so the program has just the
// credentials it starts with.
TEST_F(CliFacturar, ThePlaceholderCredentialsOfStartUpAreRefused) {
    test_support::CliResult r = run_cli({"facturar", "--yes", "planilla.csv"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Error: No hay Token y Sign válidos. Use \"Refrescar Token y Sign\" o "
                         "\"Cargar Token y Sign desde JSON\"."),
              std::string::npos)
        << r.err;
    // The refusal has to come before the confirmation: nobody should be asked about a run that
    // cannot go ahead.
    EXPECT_EQ(r.err.find("¿Está seguro"), std::string::npos) << r.err;
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(CliFacturar, ATokenBothTysFilesHoldIsRefusedNamingBoth) {
    server_.set_default_answer({200, issued(4)});
    const std::string tys =
        test_support::certifier_answer("TOKPROD", "SIGPROD", "2099-01-01T00:00:00Z");
    write_text("tys.json", tys);
    // The production file copied over the testing one: the run (TESTING=si) would send a
    // production token in testing, or the other way round.
    write_text("tys_pruebas.json", tys);
    // The same pair of files is refused in both environments. The message names the file of the
    // chosen environment first, hence the two orders expected below.
    for (const char* environment : {"--testing", "--no-testing"}) {
        test_support::CliResult r = run_cli({"facturar", "--yes", environment, "planilla.csv"});
        EXPECT_EQ(r.exit_code, 1) << environment;
        EXPECT_NE(r.err.find("El Token cargado está en los dos archivos TYS, "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(std::string(environment) == "--testing"
                                 ? "tys_pruebas.json (PRUEBAS) y tys.json (PRODUCCIÓN)"
                                 : "tys.json (PRODUCCIÓN) y tys_pruebas.json (PRUEBAS)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("¿Está seguro"), std::string::npos) << r.err;
    }
    // The server counts over the whole test, so this zero is also what lets the 2 expected further
    // down belong to the last run alone.
    EXPECT_EQ(server_.request_count(), 0u);
    // Each environment's own token goes.
    write_text("tys_pruebas.json",
               test_support::certifier_answer("TOKTEST", "SIGTEST", "2099-01-01T00:00:00Z"));
    // Without an environment option TESTING=si decides, so the token has to come from
    // tys_pruebas.json, which no longer matches tys.json.
    test_support::CliResult r = run_cli({"facturar", "--yes", "planilla.csv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server_.request_count(), 2u);
    EXPECT_NE(server_.requests()[0].body.find(R"("Token": "TOKTEST")"), std::string::npos);
}

// The question is still printed, but with no terminal to answer it the run counts as declined:
// exit code 1 and no request.
TEST_F(CliFacturar, WithoutYesAndWithoutATerminalTheAnswerIsNo) {
    test_support::CliResult r =
        run_cli({"facturar", "--token", "TOK", "--sign", "SIG", "planilla.csv"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("¿Está seguro de que desea generar las facturas?"), std::string::npos);
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(CliFacturar, ASheetWithErrorsIsRefusedUnlessAunConErrores) {
    // The second row's number ends in 8 where its check digit should be 1: the weighted sum of
    // 3071234567 is 142, 142 mod 11 is 10, and 11 - 10 gives 1. That is the single error the
    // messages below count.
    write_text("planilla.csv",
               invoice_sheet::pipe_csv(
                   {invoice_sheet::clean_row({{"ID", "1"}}),
                    invoice_sheet::clean_row({{"ID", "2"}, {"Doc Nro", "30712345678"}})}));
    server_.set_default_answer({200, issued(4)});
    // This run is the reference: its standard output is compared whole with that of facturar, so
    // the two commands cannot drift apart in how they list errors.
    const test_support::CliResult validar = run_cli({"validar", "planilla.csv"});
    ASSERT_EQ(validar.exit_code, 1);
    ASSERT_NE(validar.out.find("1 error, 0 advertencias"), std::string::npos) << validar.out;
    // With or without --yes: nothing is sent, the errors are listed as validar lists them.
    for (bool yes : {true, false}) {
        std::vector<std::string> args = {"facturar", "--token", "TOK",
                                         "--sign",   "SIG",     "planilla.csv"};
        if (yes) {
            // Position 1 is just after the subcommand, which has to stay first.
            args.insert(args.begin() + 1, "--yes");
        }
        test_support::CliResult r = run_cli(args);
        EXPECT_EQ(r.exit_code, 1) << yes;
        EXPECT_EQ(r.out, validar.out) << yes;
        EXPECT_NE(r.err.find("Error: La planilla tiene 1 error: no se envió nada. Corríjala o use "
                             "--aun-con-errores."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("¿Está seguro"), std::string::npos) << r.err;
        EXPECT_EQ(server_.request_count(), 0u);
    }
    test_support::CliResult r = run_cli({"facturar", "--yes", "--aun-con-errores", "--token", "TOK",
                                         "--sign", "SIG", "planilla.csv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // --yes does not hide the question about the errors: it is printed together with the answer
    // "s" given on the user's behalf, so the log shows what was accepted.
    EXPECT_NE(r.err.find("Revisión: 1 error y 0 advertencias\nLa planilla tiene 1 error (vea "
                         "Previsualizar Datos → Validación). ¿Emitir igual? [s/N] s"),
              std::string::npos)
        << r.err;
    // Both rows go out, the one with the error included. The refused runs above sent nothing, so
    // the two requests are from this run.
    EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(CliFacturar, FailuresExitOneAndBadUsageTwo) {
    // The status is 200 on purpose: the failure has to be noticed from a body that is not the
    // expected JSON, not from the HTTP code.
    server_.set_default_answer({200, "<html></html>"});
    test_support::CliResult r =
        run_cli({"facturar", "--yes", "--token", "TOK", "--sign", "SIG", "planilla.csv"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    // The API key travels in the query of the request, so an error text that quoted the URL would
    // print it. K1 must not appear.
    EXPECT_EQ(r.err.find("K1"), std::string::npos) << r.err;

    // Usage errors give 2, apart from the 1 of a failed run: no sheet, an unknown option, an
    // option without its value, and an unknown subcommand.
    EXPECT_EQ(run_cli({"facturar"}).exit_code, 2);
    EXPECT_EQ(run_cli({"facturar", "--bogus", "planilla.csv"}).exit_code, 2);
    EXPECT_EQ(run_cli({"facturar", "--mail"}).exit_code, 2);
    EXPECT_EQ(run_cli({"nada"}).exit_code, 2);
}

} // namespace

namespace {

TEST_F(CliFacturar, AWorkbookIsConvertedIssuedAndItsConversionRemoved) {
    server_.set_default_answer({200, issued(9)});
    // The upper-case extension checks that a workbook is recognised whatever the case of its
    // suffix.
    test_support::write_invoice_workbook("planilla.XLSX",
                                         {invoice_sheet::clean_row({{"ID", "5"}})});
    test_support::CliResult r =
        run_cli({"facturar", "--yes", "--token", "TOK", "--sign", "SIG", "planilla.XLSX"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_TRUE(fs::exists("pruebas/resultado/20111111112/5-30712345671-1-3-9-.json"));
    // The conversion's name has a varying tail, so the folder is searched by prefix. rfind with
    // position 0 can match only at the start of the name: it returns 0 or npos.
    for (const auto& entry : fs::directory_iterator(".")) {
        EXPECT_EQ(entry.path().filename().string().rfind("temp_from_excel", 0), std::string::npos)
            << entry.path();
    }
}

// Tells whether a conversion's temporary file lies directly in the folder; subfolders are not
// searched. The test below uses it both to time its signal and to check the clean-up.
bool holds_a_conversion(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("temp_from_excel", 0) == 0) {
            return true;
        }
    }
    return false;
}

TEST_F(CliFacturar, CtrlCDuringTheConversionOfAWorkbookLeavesNoTemporaryCsv) {
    // Big enough for the conversion to take a while after its temporary file is made.
    std::vector<invoice_sheet::Row> rows;
    for (int id = 1; id <= 8000; ++id) {
        rows.push_back(invoice_sheet::row({{"ID", std::to_string(id)}}));
    }
    test_support::write_invoice_workbook("grande.xlsx", rows);
    for (int signal : {SIGINT, SIGTERM}) {
        test_support::CliProcess cli(
            {"facturar", "--yes", "--token", "TOK", "--sign", "SIG", "grande.xlsx"},
            test_support::CliProcess::Output::Files);
        bool seen = false;
        // Polls at short intervals so as to catch the file while the conversion is still running.
        // The limit is 20000 sleeps of 500 microseconds, about 10 seconds at least, after which
        // the test fails instead of hanging.
        for (int i = 0; i < 20000 && !seen; ++i) {
            seen = holds_a_conversion(".");
            if (!seen) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        ASSERT_TRUE(seen) << "the conversion never started";
        cli.send_signal(signal);
        test_support::CliResult r = cli.wait();
        // On a fast machine the run may get past the conversion before the signal arrives. There
        // is then no interruption to judge, so the test is skipped, along with any signal still to
        // be tried.
        if (r.exit_code == 0 || server_.request_count() > 0) {
            GTEST_SKIP() << "the conversion ended before the signal landed";
        }
        // The shell convention for a process ended by a signal: 128 + 2 = 130 for SIGINT, 128 + 15
        // = 143 for SIGTERM.
        EXPECT_EQ(r.exit_code, 128 + signal) << r.err;
        // A file left behind here would also mislead the next pass, whose polling would take it
        // for its own conversion and send the signal too early.
        EXPECT_FALSE(holds_a_conversion(".")) << "after signal " << signal << ": " << r.err;
        EXPECT_EQ(server_.request_count(), 0u);
    }
}

} // namespace

namespace {

// Ten invoices; the answer to the `held`-th request waits at the gate, so that a signal lands
// while that invoice is in flight.
class CliFacturarStop : public CliFacturar {
protected:
    // Shared because the server's handler keeps its own copy of the pointer: the gate stays alive
    // for as long as a request may be waiting at it.
    std::shared_ptr<test_support::Gate> gate_ = std::make_shared<test_support::Gate>();

    // A request still held (the process was ended under it) is let go.
    void TearDown() override { gate_->open(); }

    // Replaces the two-row sheet with ten rows and sets the handler. It must be called before the
    // program starts; `held` counts from 1, so hold_request(3) answers two requests at once and
    // stops the third.
    void hold_request(std::size_t held) {
        std::vector<invoice_sheet::Row> rows;
        for (int id = 1; id <= 10; ++id) {
            rows.push_back(invoice_sheet::clean_row({{"ID", std::to_string(id)}}));
        }
        write_text("planilla.csv", invoice_sheet::pipe_csv(rows));
        // Kept behind a shared_ptr because an atomic cannot be copied, while a handler stored as a
        // std::function must be copyable. All copies then share one count.
        auto count = std::make_shared<std::atomic<std::size_t>>(0);
        server_.set_handler([gate = gate_, count, held](const test_support::RecordedRequest&) {
            if (++*count == held) {
                gate->pass();
            }
            return test_support::CannedAnswer{200, issued(4)};
        });
    }
    std::vector<std::string> args() const {
        return {"facturar", "--yes", "--token", "TOK", "--sign", "SIG", "planilla.csv"};
    }
    // Bounded wait until `done` holds.
    static bool wait_until(const std::function<bool()>& done) {
        // At most 2000 sleeps of 10 ms, so a condition that never comes true costs about 20
        // seconds and then fails the caller's ASSERT.
        for (int i = 0; i < 2000 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Asked once more, so that a condition met during the last sleep still counts. As it is
        // evaluated again after the loop has seen it hold, it should be one that stays true, such
        // as a request count frozen by the closed gate.
        return done();
    }
    // The first Ctrl-C says so on standard error: then the signal was handled.
    static bool stopping_said() {
        // The program's standard error goes to this file while it runs, so the message can be seen
        // before the process ends.
        return test_support::read_text(".cli-err").find("Deteniendo") != std::string::npos;
    }
};

TEST_F(CliFacturarStop, CtrlCEndsTheRunAfterTheInvoiceInFlightWithItsResultFile) {
    hold_request(3);
    test_support::CliProcess cli(args(), test_support::CliProcess::Output::Files);
    // The request is counted when it arrives, not when it is answered: the third one shows up here
    // while its handler waits at the gate.
    ASSERT_TRUE(wait_until([&] { return server_.request_count() == 3; }));
    cli.send_signal(SIGINT); // the third invoice is in flight
    // The gate may open only after the signal was handled. Opened earlier, the third answer could
    // let the program send a fourth invoice before it knew it had to stop.
    ASSERT_TRUE(wait_until(stopping_said));
    gate_->open();
    test_support::CliResult r = cli.wait();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(server_.request_count(), 3u);
    // The three parts add up to the ten rows: the two answered at once plus the one in flight are
    // issued, and seven were never sent.
    EXPECT_NE(r.err.find("Emisión detenida: Se detuvo la emisión: 3 facturas emitidas, 0 con "
                         "error y 7 sin enviar."),
              std::string::npos)
        << r.err;
    // Every invoice that was sent has its whole result file, the one in flight included.
    std::size_t results = 0;
    for (const auto& entry : fs::directory_iterator("pruebas/resultado/20111111112")) {
        if (entry.path().extension() == ".json") {
            ++results;
            // Parsing the file shows that it was written to the end; a write cut short by the stop
            // would leave invalid JSON.
            EXPECT_NO_THROW(common::json::parse(test_support::read_text(entry.path())))
                << entry.path();
        }
    }
    EXPECT_EQ(results, 3u);
    EXPECT_FALSE(fs::exists("pruebas/error.txt"));
}

TEST_F(CliFacturarStop, CtrlCInAParallelRunLetsEveryInvoiceInFlightFinish) {
    // Twelve invoices in four series (points of sale 1..4), four at once from the setting;
    // every request is held until Ctrl-C was handled.
    std::vector<invoice_sheet::Row> rows;
    for (int id = 1; id <= 12; ++id) {
        // (id - 1) % 4 + 1 deals the points of sale in turn: IDs 1 to 4 get 1 to 4 and ID 5 gets 1
        // again, so each series has three invoices.
        rows.push_back(invoice_sheet::clean_row(
            {{"ID", std::to_string(id)}, {"Punto de Venta", std::to_string((id - 1) % 4 + 1)}}));
    }
    write_text("planilla.csv", invoice_sheet::pipe_csv(rows));
    // Added to the .env from SetUp rather than replacing it, because the server's address and the
    // credentials in it are still needed.
    write_text(".env", test_support::read_text(".env") + "EMISION_PARALELA=4\n");
    auto count = std::make_shared<std::atomic<int>>(0);
    server_.set_handler([gate = gate_, count](const test_support::RecordedRequest&) {
        gate->pass();
        // The number is taken after the gate, so the four held requests get different numbers, 1
        // to 4, in whatever order they are released.
        return test_support::CannedAnswer{200, issued(++*count)};
    });
    test_support::CliProcess cli(args(), test_support::CliProcess::Output::Files);
    // With every request held, the count can reach 4 only if four are open at the same time; a run
    // that sent one by one would stay at 1 and time out.
    ASSERT_TRUE(wait_until([&] { return server_.request_count() == 4; }));
    cli.send_signal(SIGINT); // four invoices are in flight, one per series
    ASSERT_TRUE(wait_until(stopping_said));
    gate_->open();
    test_support::CliResult r = cli.wait();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(server_.request_count(), 4u);
    // Four sent out of twelve leaves eight: no series goes on to its second invoice after the
    // stop.
    EXPECT_NE(r.err.find("Emisión detenida: Se detuvo la emisión: 4 facturas emitidas, 0 con "
                         "error y 8 sin enviar."),
              std::string::npos)
        << r.err;
    std::size_t results = 0;
    for (const auto& entry : fs::directory_iterator("pruebas/resultado/20111111112")) {
        if (entry.path().extension() == ".json") {
            ++results;
            EXPECT_NO_THROW(common::json::parse(test_support::read_text(entry.path())))
                << entry.path();
        }
    }
    EXPECT_EQ(results, 4u);
}

TEST_F(CliFacturarStop, ASecondCtrlCEndsAtOnce) {
    hold_request(2);
    test_support::CliProcess cli(args(), test_support::CliProcess::Output::Files);
    ASSERT_TRUE(wait_until([&] { return server_.request_count() == 2; }));
    cli.send_signal(SIGINT);
    // Waiting for the message keeps the two signals apart. A second SIGINT sent while the first is
    // still pending would be merged with it, and the program would see just one.
    ASSERT_TRUE(wait_until(stopping_said));
    cli.send_signal(SIGINT); // the second invoice is still held
    test_support::CliResult r = cli.wait();
    // 130 is 128 + SIGINT, not the 1 of an orderly stop. The gate is still closed at this point,
    // so the process cannot have ended by finishing the invoice; TearDown then releases the
    // handler.
    EXPECT_EQ(r.exit_code, 130) << r.err;
    EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(CliFacturar, ParaleloOutOfRangeOrNotANumberIsBadUsage) {
    server_.set_default_answer({200, issued(4)});
    // The accepted range is 1 to 8, so 0 and 9 are the nearest values outside it. The first list
    // spells out its type because the bare braces after it cannot supply one for the loop.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--paralelo", "0"},
                                                {"--paralelo", "9"},
                                                {"--paralelo", "cuatro"},
                                                {"--paralelo", "-1"},
                                                {"--paralelo", ""},
                                                {"--paralelo"}}) {
        std::vector<std::string> args = {"facturar", "--yes", "--token", "TOK", "--sign", "SIG"};
        args.insert(args.end(), bad.begin(), bad.end());
        // For the lone --paralelo the sheet is left out: placed after it, planilla.csv would be
        // taken as its value and the case of a missing value would not be tested.
        if (bad.size() == 2) {
            args.push_back("planilla.csv");
        }
        test_support::CliResult r = run_cli(args);
        EXPECT_EQ(r.exit_code, 2) << bad.back() << ": " << r.err;
    }
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(CliFacturar, AnEmisionParalelaThatCannotBeReadStopsBeforeAnythingIsSent) {
    server_.set_default_answer({200, issued(4)});
    write_text(".env", test_support::read_text(".env") + "EMISION_PARALELA=cuatro\n");
    test_support::CliResult r =
        run_cli({"facturar", "--yes", "--token", "TOK", "--sign", "SIG", "planilla.csv"});
    // A bad setting gives 1, while the same word passed to --paralelo gives 2: the command line
    // itself was correct here.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Error: El ajuste EMISION_PARALELA debe ser un número entero de 1 a 8 "
                         "(cuántas facturas se envían a la vez), no \"cuatro\"."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(server_.request_count(), 0u);
    // --paralelo decides instead of the setting.
    r = run_cli({"facturar", "--yes", "--token", "TOK", "--sign", "SIG", "--paralelo", "2",
                 "planilla.csv"});
    // The unreadable setting is still in .env, so success shows that the option spares the program
    // from needing it.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(CliFacturar, OnATerminalOneProgressLineIsRewrittenAndClearedBeforeTheNotice) {
    server_.set_default_answer({200, issued(4)});
    // Run with a terminal as its output, since the rewritten progress line is what a terminal user
    // sees.
    test_support::CliProcess cli(
        {"facturar", "--yes", "--token", "TOK", "--sign", "SIG", "planilla.csv"},
        test_support::CliProcess::Output::Terminal);
    test_support::CliResult r = cli.wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The carriage return goes back to the start of the line and ESC[K erases what is left to its
    // right, so a shorter text leaves no remains of a longer one. The counter shows invoices
    // finished, hence 0 of 2 while ID 1 is being worked on.
    EXPECT_NE(r.err.find("\r[0/2] ID 1 · CUIT 20111111112 · calculando\x1b[K"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\r[1/2] ID 2 · CUIT 20111111112 · "), std::string::npos) << r.err;
    // The progress line is erased just before the notice, which would otherwise be printed over
    // the remains of the last progress text.
    EXPECT_NE(r.err.find("\r\x1b[KÉxito: Facturas generadas exitosamente."), std::string::npos)
        << r.err;
}

} // namespace
