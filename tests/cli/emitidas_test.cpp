#include "tests/cli/run_cli.h"

#include "common/json.h"
#include "facturador/journal.h"

#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

using test_support::run_cli;
using test_support::write_text;

// A request document with the members the journal shows.
common::json::Value document(const std::string& cuit, const std::string& receiver, double total) {
    return common::json::parse(R"({"Auth": {"Token": "T", "Cuit": ")" + cuit +
                               R"(", "testing": false}, "FeCAEReq": {"FeCabReq": {"PtoVta": "3", )"
                               R"("CbteTipo": "1"}, "FeDetReq": {"DocNro": ")" +
                               receiver + R"(", "ImpTotal": )" + std::to_string(total) + "}}}");
}

class CliEmitidas : public test_support::InTempDir {};

TEST_F(CliEmitidas, ListsUnknownOutcomesFirstWhileARunWrites) {
    // A run holds the journal open and is between two invoices.
    auto journal = facturador::Journal::open_for_run();
    auto first =
        journal->record_sending("20111111112", "1", document("20111111112", "30712345678", 121));
    journal->record_answer(first, facturador::kStateIssued, "11", "74000000000001",
                           "resultado/20111111112/1-30712345678-1-3-11-.json");
    journal->record_sending("27333333334", "2", document("27333333334", "20222222223", 50.5));

    test_support::CliResult r = run_cli({"emitidas", "--csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Each line: time, CUIT, ID, receiver, type, point of sale, number, CAE, total, state.
    std::vector<std::string> lines;
    for (size_t at = 0, eol; (eol = r.out.find('\n', at)) != std::string::npos; at = eol + 1) {
        lines.push_back(r.out.substr(at, eol - at));
    }
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "Ambiente,Fecha,CUIT,ID,Receptor,Tipo,PtoVta,Número,CAE,Total,Estado");
    // "produccion," then the 19 characters of the time.
    EXPECT_EQ(lines[1].substr(0, 11), "produccion,");
    EXPECT_EQ(lines[1].substr(30), ",27333333334,2,20222222223,1,3,,,50.5,DESCONOCIDO (verificar)");
    EXPECT_EQ(lines[2].substr(30),
              ",20111111112,1,30712345678,1,3,11,74000000000001,121.0,emitida");

    r = run_cli({"emitidas", "--cuit", "20111111112"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("27333333334"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("74000000000001"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 emisiones."), std::string::npos) << r.out;

    r = run_cli({"emitidas", "--desde", "2999-01-01"});
    EXPECT_NE(r.out.find("0 emisiones."), std::string::npos) << r.out;
}

TEST_F(CliEmitidas, EachEntryNamesItsEnvironmentAndTheListCanKeepOne) {
    {
        auto journal = facturador::Journal::open_for_run();
        common::json::Value testing = document("20111111112", "30712345671", 10);
        testing.find("Auth")->as_object().set("testing", true);
        journal->record_sending("20111111112", "1", testing);
        journal->record_sending("20111111112", "2", document("20111111112", "30712345671", 20));
    }
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> environments; // of the lines listed, in order
    };
    const Case cases[] = {
        {{"emitidas", "--csv"}, {"pruebas", "produccion"}},
        {{"emitidas", "--csv", "--ambiente", "pruebas"}, {"pruebas"}},
        {{"emitidas", "--ambiente", "produccion", "--csv"}, {"produccion"}},
    };
    for (const Case& c : cases) {
        test_support::CliResult r = run_cli(c.args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> environments;
        for (size_t at = r.out.find('\n') + 1, eol;
             (eol = r.out.find('\n', at)) != std::string::npos; at = eol + 1) {
            environments.push_back(r.out.substr(at, r.out.find(',', at) - at));
        }
        EXPECT_EQ(environments, c.environments) << r.out;
    }
    EXPECT_EQ(run_cli({"emitidas", "--ambiente", "homologacion"}).exit_code, 2);
    EXPECT_EQ(run_cli({"emitidas", "--ambiente"}).exit_code, 2);
}

TEST_F(CliEmitidas, AJournalOfAnEarlierVersionGetsTheEnvironmentColumnEmpty) {
    // The table as it was before the environment was kept, with one entry.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open("emisiones.sqlite", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE emisiones (enviada TEXT NOT NULL, cuit TEXT NOT NULL, id "
                           "TEXT NOT NULL, receptor TEXT NOT NULL, tipo TEXT NOT NULL, "
                           "punto_venta TEXT NOT NULL, total TEXT NOT NULL, numero TEXT NOT NULL "
                           "DEFAULT '', cae TEXT NOT NULL DEFAULT '', archivo TEXT NOT NULL "
                           "DEFAULT '', estado TEXT NOT NULL, huella TEXT NOT NULL); INSERT INTO "
                           "emisiones VALUES ('2026-01-02 03:04:05', '20111111112', '7', "
                           "'30712345671', '1', '3', '121', '9', '74000000000009', '', 'emitida', "
                           "'x')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // Listed as it is, read-only, before any run of this version.
    test_support::CliResult r = run_cli({"emitidas", "--csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\n,2026-01-02 03:04:05,20111111112,7,"), std::string::npos) << r.out;
    EXPECT_EQ(run_cli({"emitidas", "--csv", "--ambiente", "produccion"}).out,
              "Ambiente,Fecha,CUIT,ID,Receptor,Tipo,PtoVta,Número,CAE,Total,Estado\n");
    // A run adds the column; the old entry keeps an empty environment, new ones get theirs.
    {
        auto journal = facturador::Journal::open_for_run();
        journal->record_sending("20111111112", "8", document("20111111112", "30712345671", 5));
    }
    r = run_cli({"emitidas", "--csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\n,2026-01-02 03:04:05,20111111112,7,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nproduccion,"), std::string::npos) << r.out;
}

TEST_F(CliEmitidas, BadUsageAndAFolderWithoutJournal) {
    EXPECT_EQ(run_cli({"emitidas", "--desde", "16/12/2026"}).exit_code, 2);
    EXPECT_EQ(run_cli({"emitidas", "--cuit"}).exit_code, 2);
    test_support::CliResult r = run_cli({"emitidas"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("No hay registro de emisiones"), std::string::npos) << r.err;
}

std::string issued(int number) {
    return R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {)"
           R"("FECAESolicitarResult": {"FeDetResp": {"FECAEDetResponse": {"CbteDesde": )" +
           std::to_string(number) + R"(, "CAE": "7400"}}}}}}}})";
}

class CliFacturarTwice : public test_support::InTempDir {
protected:
    test_support::EnvGuard env_{"URL_FACTURADOR", "TYS_FILE"};
    test_support::FakeServer server_;

    void SetUp() override {
        test_support::unset_setting("TYS_FILE");
        write_text(".env", "URL_FACTURADOR=" + server_.base_url() + "\n");
        write_text(
            "planilla.csv",
            invoice_sheet::pipe_csv(
                {invoice_sheet::clean_row({{"ID", "1"}}),
                 invoice_sheet::clean_row({{"ID", "2"}, {"CUIT Representado", "27333333339"}})}));
        server_.set_default_answer({200, issued(4)});
    }

    test_support::CliResult facturar(std::vector<std::string> extra) {
        std::vector<std::string> args = {"facturar", "--yes", "--token", "T", "--sign", "S"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("planilla.csv");
        return run_cli(args);
    }
};

TEST_F(CliFacturarTwice, WithoutATerminalARerunIsRefusedUnlessAnOptionDecides) {
    ASSERT_EQ(facturar({}).exit_code, 0);
    ASSERT_EQ(server_.request_count(), 2u);

    test_support::CliResult r = facturar({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Ya emitidas con CAE: 1, 2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("use --omitir-emitidas o --emitir-todas"), std::string::npos) << r.err;
    EXPECT_EQ(server_.request_count(), 2u);

    r = facturar({"--omitir-emitidas"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("No se emitió ninguna factura: las 2 ya estaban emitidas."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(server_.request_count(), 2u);

    r = facturar({"--emitir-todas"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(server_.request_count(), 4u);

    EXPECT_EQ(facturar({"--emitir-todas", "--omitir-emitidas"}).exit_code, 2);
}

} // namespace
