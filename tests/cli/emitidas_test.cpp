#include "common/json.h"
#include "facturador/journal/sqlite_journal.h"
#include "tests/cli/run_cli.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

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

// The folder's own journal.
class CliEmitidas : public test_support::InTempDir {
protected:
    test_support::FolderJournal folder_journal_;
};

TEST_F(CliEmitidas, ListsUnknownOutcomesFirstWhileARunWrites) {
    // A run holds the journal open and is between two invoices.
    auto journal = facturador::sqlite_journal::open_for_run();
    auto first =
        journal->record_sending("20111111112", "1", document("20111111112", "30712345678", 121));
    journal->record_answer(first, facturador::EntryState::Issued, "11", "74000000000001",
                           "resultado/20111111112/1-30712345678-1-3-11-.json");
    journal->record_sending("27333333334", "2", document("27333333334", "20222222223", 50.5));

    test_support::CliResult r = run_cli({"emitidas", "--csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Each line: environment, time, CUIT, ID, receiver, type, point of sale, number, CAE,
    // total, state, reason.
    std::vector<std::string> lines;
    for (size_t at = 0, eol; (eol = r.out.find('\n', at)) != std::string::npos; at = eol + 1) {
        lines.push_back(r.out.substr(at, eol - at));
    }
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0],
              "Ambiente,Fecha,CUIT,ID,Receptor,Tipo,PtoVta,Número,CAE,Total,Estado,Motivo");
    // "produccion," then the 19 characters of the time.
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(lines[i].substr(0, 11), "produccion,") << lines[i];
    }
    EXPECT_EQ(lines[1].substr(30),
              ",27333333334,2,20222222223,1,3,,,50.5,DESCONOCIDO (verificar),");
    EXPECT_EQ(lines[2].substr(30),
              ",20111111112,1,30712345678,1,3,11,74000000000001,121.0,emitida,");

    r = run_cli({"emitidas", "--cuit", "20111111112"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("27333333334"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("74000000000001"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 emisiones."), std::string::npos) << r.out;

    r = run_cli({"emitidas", "--desde", "2999-01-01"});
    EXPECT_NE(r.out.find("0 emisiones."), std::string::npos) << r.out;
}

// What a run killed while it made the folder's journal leaves behind: the journal file with
// changed pages and, beside it, the rollback journal that undoes them (a hot journal, which
// only a connection that may write can roll back). Staged with SQLite itself: a transaction
// too big for the cache spills to the file, and both files are copied while it is open.
void stage_interrupted_creation() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open("staging.sqlite", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA cache_size = 10; BEGIN; CREATE TABLE t (b BLOB); "
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 500) INSERT INTO t SELECT zeroblob(4000) FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::filesystem::copy_file("staging.sqlite", "emisiones.sqlite",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file("staging.sqlite-journal", "emisiones.sqlite-journal",
                               std::filesystem::copy_options::overwrite_existing);
    sqlite3_close(db);
    std::filesystem::remove("staging.sqlite");
    ASSERT_GT(std::filesystem::file_size("emisiones.sqlite-journal"), 0u);
}

// What SQLite itself answers to a read-only reading of the journal.
int read_only_reading() {
    sqlite3* db = nullptr;
    sqlite3_open_v2("emisiones.sqlite", &db, SQLITE_OPEN_READONLY, nullptr);
    const int rc =
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc;
}

TEST_F(CliEmitidas, AJournalAKilledRunLeftHalfWrittenIsRolledBackOrNamedAndTheSheetChecked) {
    write_text("planilla.csv", invoice_sheet::pipe_csv({invoice_sheet::clean_row({{"ID", "1"}})}));
    // The sheet's check where there is no journal yet.
    const test_support::CliResult clean = run_cli({"validar", "planilla.csv"});
    ASSERT_EQ(clean.exit_code, 0) << clean.err;
    // What a reading says of the journal at `path` when it cannot roll the change back.
    auto half_written = [](const std::string& path) {
        return "No se pudo leer el registro de emisiones " + path +
               ": una emisión se interrumpió mientras lo escribía y quedó un cambio a medio "
               "hacer (" +
               path +
               "-journal), que solo se deshace con permiso de escritura sobre el registro y su "
               "carpeta. La próxima emisión en esta carpeta lo repara al abrirlo; después "
               "vuelva a consultarlo.";
    };
    const std::string not_consulted = " La planilla se revisó sin consultar el registro: no se "
                                      "señalan las facturas que ya fueron emitidas o que quedaron "
                                      "sin respuesta.";
    {
        // The user's journal on a file system that cannot be written: nothing can roll it
        // back, so it is named, and the sheet is checked all the same.
        test_support::EnvGuard place{"REGISTRO_EMISIONES"};
        test_support::set_setting("REGISTRO_EMISIONES", "usuario");
        const std::filesystem::path folder = dir_.data_home() / "quenfa";
        test_support::ScratchMount disk(folder, 8 * 1024 * 1024);
        if (disk.mounted()) {
            std::filesystem::current_path(folder);
            stage_interrupted_creation();
            std::filesystem::current_path(dir_.path());
            disk.make_read_only();
            const std::string journal = (folder / "emisiones.sqlite").string();
            test_support::CliResult r = run_cli({"emitidas"});
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.err.find(half_written(journal)), std::string::npos) << r.err;
            r = run_cli({"validar", "planilla.csv"});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "Advertencia: " + half_written(journal) + not_consulted + "\n");
            EXPECT_EQ(r.out, clean.out);
        }
    }
    // Where it can be written, the reading rolls the half-made change back first.
    stage_interrupted_creation();
    ASSERT_EQ(read_only_reading(), SQLITE_READONLY);
    test_support::CliResult r = run_cli({"emitidas"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("0 emisiones."), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists("emisiones.sqlite-journal"));
    EXPECT_EQ(read_only_reading(), SQLITE_OK);
    stage_interrupted_creation();
    r = run_cli({"validar", "planilla.csv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, clean.out);

    // A journal that cannot be read at all: the sheet is still checked, and that is said.
    write_text("emisiones.sqlite", std::string(4096, 'x'));
    r = run_cli({"validar", "planilla.csv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(
        r.err.rfind("Advertencia: No se pudo leer el registro de emisiones emisiones.sqlite", 0),
        0u)
        << r.err;
    EXPECT_NE(r.err.find(not_consulted), std::string::npos) << r.err;
    EXPECT_EQ(r.out, clean.out);
}

TEST_F(CliEmitidas, ARejectionShowsTheServicesObservations) {
    auto journal = facturador::sqlite_journal::open_for_run();
    auto entry =
        journal->record_sending("20111111112", "1", document("20111111112", "30712345678", 121));
    journal->record_answer(entry, {facturador::EntryState::Rejected, "11", "", "r.json",
                                   "10016: Fecha fuera de rango"});
    test_support::CliResult r = run_cli({"emitidas"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("rechazada  10016: Fecha fuera de rango\n"), std::string::npos) << r.out;
}

TEST_F(CliEmitidas, AnUnknownOutcomeIsSettledAsTheUserFoundIt) {
    auto journal = facturador::sqlite_journal::open_for_run();
    const auto one = document("20111111112", "30712345678", 121);
    const auto two = document("20111111112", "30712345678", 50);
    journal->record_sending("20111111112", "1", one);
    journal->record_sending("20111111112", "2", two);
    const std::string print_one = facturador::fingerprint(one);
    const std::string print_two = facturador::fingerprint(two);
    auto earlier = [&](const std::string& print) {
        auto reader = facturador::sqlite_journal::open_read_only();
        return facturador::earlier_state(reader->lookup({print}), print, 1);
    };
    ASSERT_EQ(earlier(print_one), facturador::Earlier::Unknown);

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out_or_err; // the start of what the command says
    };
    const Case cases[] = {
        {{"emitidas", "--resolver", "1"}, 2, "Uso: quenfa-cli emitidas"},
        {{"emitidas", "--resolver", "1", "--emitida"}, 2, "Uso: quenfa-cli emitidas"},
        {{"emitidas", "--resolver", "1", "--no-emitida", "--cae", "7"},
         2,
         "Uso: quenfa-cli emitidas"},
        {{"emitidas", "--resolver", "9", "--no-emitida"},
         1,
         "Error: El registro de emisiones no tiene ninguna factura con ID 9 de resultado "
         "desconocido."},
        {{"emitidas", "--resolver", "1", "--emitida", "--numero", "15", "--cae", "74000000000015"},
         0,
         "Factura 1 (CUIT 20111111112, enviada "},
        {{"emitidas", "--resolver", "2", "--no-emitida"}, 0, "Factura 2 (CUIT 20111111112, "},
        // Settled already, and the same again: nothing changes.
        {{"emitidas", "--resolver", "2", "--no-emitida"}, 1, "Error: La factura 2 enviada "},
    };
    for (const Case& c : cases) {
        test_support::CliResult r = run_cli(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << r.err;
        const std::string& said = c.exit_code == 0 ? r.out : r.err;
        EXPECT_EQ(said.rfind(c.out_or_err, 0), 0u) << said;
    }
    // Issued: the guard counts it issued. Not issued: its claim is free for the next run.
    EXPECT_EQ(earlier(print_one), facturador::Earlier::Issued);
    EXPECT_EQ(earlier(print_two), facturador::Earlier::New);
    facturador::ClaimRequest again;
    again.document = &two;
    again.print = print_two;
    again.occurrence = 1;
    EXPECT_FALSE(journal->claim(again).taken);
    test_support::CliResult r = run_cli({"emitidas", "--csv"});
    EXPECT_NE(r.out.find(",15,74000000000015,121.0,emitida,resuelta por el usuario el "),
              std::string::npos)
        << r.out;
}

// A settlement's number is a whole number of up to 8 digits and its CAE 14 digits: anything
// else is a usage error that changes nothing.
TEST_F(CliEmitidas, AMalformedNumberOrCaeIsAUsageErrorThatChangesNothing) {
    auto journal = facturador::sqlite_journal::open_for_run();
    const auto one = document("20111111112", "30712345678", 121);
    journal->record_sending("20111111112", "1", one);
    journal.reset();
    const std::string number_error =
        "Error: El número de la factura (--numero) debe ser un número entero de 1 a 99999999, "
        "escrito solo con dígitos (sin signo, puntos ni espacios).\n";
    const std::string cae_error =
        "Error: El CAE (--cae) debe tener exactamente 14 dígitos, sin espacios ni otros signos.\n";
    struct Case {
        std::string number, cae, err;
    };
    const Case cases[] = {
        {"abc", "74000000000015", number_error},       {"-15", "74000000000015", number_error},
        {"+15", "74000000000015", number_error},       {"1.5", "74000000000015", number_error},
        {"123456789", "74000000000015", number_error}, {"0", "74000000000015", number_error},
        {" 15", "74000000000015", number_error},       {"15", "7400000000001", cae_error},
        {"15", "740000000000155", cae_error},          {"15", "74000000000015\n", cae_error},
        {"15", "7400000000001a", cae_error},
    };
    for (const Case& c : cases) {
        const test_support::CliResult r = run_cli(
            {"emitidas", "--resolver", "1", "--emitida", "--numero", c.number, "--cae", c.cae});
        EXPECT_EQ(r.exit_code, 2) << c.number << "|" << c.cae;
        EXPECT_EQ(r.err, c.err) << c.number << "|" << c.cae;
        EXPECT_EQ(r.out, "");
    }
    const std::string print = facturador::fingerprint(one);
    auto reader = facturador::sqlite_journal::open_read_only();
    EXPECT_EQ(facturador::earlier_state(reader->lookup({print}), print, 1),
              facturador::Earlier::Unknown);
    // Eight digits, leading zeros included, are a number.
    EXPECT_EQ(run_cli({"emitidas", "--resolver", "1", "--emitida", "--numero", "00000015", "--cae",
                       "74000000000015"})
                  .exit_code,
              0);
}

TEST_F(CliEmitidas, EachEntryNamesItsEnvironmentAndTheListCanKeepOne) {
    {
        auto journal = facturador::sqlite_journal::open_for_run();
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
    // The table's first column.
    test_support::CliResult r = run_cli({"emitidas", "--ambiente", "pruebas"});
    EXPECT_EQ(r.out.rfind("Ambiente  Fecha", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\npruebas   "), std::string::npos) << r.out;
    EXPECT_EQ(run_cli({"emitidas", "--ambiente", "homologacion"}).exit_code, 2);
    EXPECT_EQ(run_cli({"emitidas", "--ambiente"}).exit_code, 2);
}

TEST_F(CliEmitidas, AnUnknownOutcomeOfOneIdInBothEnvironmentsIsSettledOnlyWhenNamed) {
    auto journal = facturador::sqlite_journal::open_for_run();
    const auto production = document("20111111112", "30712345678", 121);
    auto testing = production;
    testing.find("Auth")->as_object().set("testing", true);
    journal->record_sending("20111111112", "1", testing);
    journal->record_sending("20111111112", "1", production);
    const std::string production_print = facturador::fingerprint(production);
    auto production_state = [&] {
        auto reader = facturador::sqlite_journal::open_read_only();
        return facturador::earlier_state(reader->lookup({production_print}), production_print, 1);
    };

    const facturador::Origin here = facturador::current_origin();
    const std::string from = "equipo " + here.machine + ", carpeta " + here.folder;
    test_support::CliResult r = run_cli({"emitidas", "--resolver", "1", "--no-emitida"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Hay facturas con ID 1 de resultado desconocido de los dos ambientes "
                     "enviadas desde " +
                         from + "; indique cuál con --ambiente produccion o --ambiente pruebas.\n");
    EXPECT_EQ(production_state(), facturador::Earlier::Unknown);

    r = run_cli({"emitidas", "--resolver", "1", "--emitida", "--numero", "5", "--cae",
                 "74000000000005", "--ambiente", "produccion"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Factura 1 (CUIT 20111111112, enviada ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" UTC, ambiente produccion, " + from + ") anotada como emitida"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(production_state(), facturador::Earlier::Issued);
    // The testing one is still unknown, and now the only one: no need to name it.
    r = run_cli({"emitidas", "--csv", "--ambiente", "pruebas"});
    EXPECT_NE(r.out.find("DESCONOCIDO (verificar)"), std::string::npos) << r.out;
    EXPECT_EQ(run_cli({"emitidas", "--resolver", "1", "--no-emitida"}).exit_code, 0);
    EXPECT_EQ(
        run_cli({"emitidas", "--resolver", "1", "--no-emitida", "--ambiente", "otro"}).exit_code,
        2);
}

TEST_F(CliEmitidas, BadUsageAndAFolderWithoutJournal) {
    EXPECT_EQ(run_cli({"emitidas", "--desde", "16/12/2026"}).exit_code, 2);
    EXPECT_EQ(run_cli({"emitidas", "--cuit"}).exit_code, 2);
    // A journal created without its tables (a run killed at once) lists nothing.
    write_text(facturador::kJournalFile, "");
    test_support::CliResult empty = run_cli({"emitidas"});
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_NE(empty.out.find("0 emisiones."), std::string::npos) << empty.out;
    std::filesystem::remove(facturador::kJournalFile);
    test_support::CliResult r = run_cli({"emitidas"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("No hay registro de emisiones"), std::string::npos) << r.err;
}

std::string issued_answer(int number) {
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
        server_.set_default_answer({200, issued_answer(4)});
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

namespace {

class CliEmitidasPlace : public test_support::InTempDir {
protected:
    test_support::EnvGuard env_{"REGISTRO_EMISIONES"};
};

// Where the journal lives comes from REGISTRO_EMISIONES (environment or .env); a value the
// program does not know, or --importar of another folder into a folder's own journal, says what
// to write, and never repeats a value that may carry a password.
TEST_F(CliEmitidasPlace, UnknownPlacesAndImportIntoAFolderJournalAreExplained) {
    struct Case {
        std::string env_file; // "" for none
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"REGISTRO_EMISIONES=mysql://yo:Clave-Secreta-1@servidor/base\n",
         {"emitidas"},
         1,
         "El valor de REGISTRO_EMISIONES no es válido"},
        {"REGISTRO_EMISIONES=carpeta\n",
         {"emitidas", "--importar", ".."},
         1,
         "--importar incorpora una carpeta al registro de emisiones suyo o al compartido, y "
         "REGISTRO_EMISIONES indica el de la carpeta de trabajo"},
        // The working folder itself is taken into its own journal (its mark rewritten).
        {"REGISTRO_EMISIONES=carpeta\n", {"emitidas", "--importar", "."}, 0, ""},
        {"", {"emitidas", "--importar", ".", "--csv"}, 2, "Uso: quenfa-cli emitidas"},
        {"", {"emitidas", "--importar"}, 2, "Uso: quenfa-cli emitidas"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env_file + " " + c.args.back());
        std::filesystem::remove(".env");
        if (!c.env_file.empty()) {
            write_text(".env", c.env_file);
        }
        const test_support::CliResult r = run_cli(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Clave-Secreta-1"), std::string::npos) << r.err;
    }
    // A listing makes no .env of its own.
    std::filesystem::remove(".env");
    write_text(".env.example", "TESTING=false\n");
    run_cli({"emitidas"});
    EXPECT_FALSE(std::filesystem::exists(".env"));
}

} // namespace

namespace {

// The user's journal, which keeps every folder of this machine.
class CliEmitidasFolders : public test_support::InTempDir {
protected:
    test_support::EnvGuard env_{"REGISTRO_EMISIONES"};

    void SetUp() override {
        test_support::set_setting("REGISTRO_EMISIONES", "usuario");
        for (const char* folder : {"nov", "dic"}) {
            std::filesystem::create_directory(folder);
            std::filesystem::current_path(folder);
            origins_.push_back(facturador::current_origin());
            auto journal = facturador::open_journal(facturador::configured_journal_place(),
                                                    facturador::JournalUse::Run);
            // ID 1 in both folders' sheets, another invoice in each.
            journal->record_sending(
                "20111111112", "1",
                document("20111111112", "30712345678", static_cast<double>(origins_.size())));
            std::filesystem::current_path("..");
        }
    }

    // "DESCONOCIDO" or "no emitida"... of ID 1 sent from `folder`, as the listing shows it.
    std::string state_in(const facturador::Origin& origin) {
        auto reader = facturador::open_journal(facturador::configured_journal_place(),
                                               facturador::JournalUse::Read);
        for (const auto& e : reader->list({})) {
            if (e.folder == origin.folder) {
                return facturador::state_text(e);
            }
        }
        return "";
    }

    std::vector<facturador::Origin> origins_; // nov, dic
};

// `--resolver` settles the current folder's invoice of that ID, names the folder and the
// machine, and settles another folder's only when --carpeta (and --maquina) name it.
TEST_F(CliEmitidasFolders, AnIdIsSettledInTheCurrentFolderOrTheOneNamed) {
    const facturador::Origin& nov = origins_[0];
    const facturador::Origin& dic = origins_[1];
    std::filesystem::current_path("dic");
    test_support::CliResult r = run_cli({"emitidas", "--resolver", "1", "--no-emitida"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Factura 1 (CUIT 20111111112, enviada ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" UTC, ambiente produccion, equipo " + dic.machine + ", carpeta " +
                         dic.folder +
                         ") anotada como no emitida: la próxima emisión la envía "
                         "de nuevo.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(state_in(dic), "no emitida");
    EXPECT_EQ(state_in(nov), "enviando");

    // Another machine's folder of this path: none there, and both folders are named.
    r = run_cli({"emitidas", "--resolver", "1", "--no-emitida", "--maquina", "otra"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: El registro de emisiones no tiene ninguna factura con ID 1 de "
                     "resultado desconocido (o ya resuelta) enviada desde equipo otra, carpeta " +
                         dic.folder + ". Las hay enviadas desde: equipo " + nov.machine +
                         ", carpeta " + nov.folder + "; equipo " + dic.machine + ", carpeta " +
                         dic.folder +
                         ". Indique cuál con --carpeta RUTA y, si es de otro equipo, --maquina "
                         "NOMBRE.\n");
    EXPECT_EQ(state_in(nov), "enviando");

    // The other folder, by a relative path, then by its absolute one with this machine.
    r = run_cli({"emitidas", "--resolver", "1", "--emitida", "--numero", "4", "--cae",
                 "74000000000004", "--carpeta", "../nov/"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(", carpeta " + nov.folder +
                         ") anotada como emitida con número 4 y CAE "
                         "74000000000004: la próxima emisión la "
                         "cuenta como ya emitida.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(state_in(nov), "emitida");
    EXPECT_EQ(state_in(dic), "no emitida");
    r = run_cli({"emitidas", "--resolver", "1", "--no-emitida", "--carpeta", nov.folder,
                 "--maquina", nov.machine});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(state_in(nov), "no emitida");

    // The options belong to settling.
    EXPECT_EQ(run_cli({"emitidas", "--carpeta", "../nov"}).exit_code, 2);
    EXPECT_EQ(run_cli({"emitidas", "--maquina", "otra", "--csv"}).exit_code, 2);
    EXPECT_EQ(run_cli({"emitidas", "--resolver", "1", "--no-emitida", "--carpeta"}).exit_code, 2);
}

} // namespace
