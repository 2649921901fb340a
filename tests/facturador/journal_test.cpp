/*
 * Exercises the journal that remembers the invoices sent, so that an invoice already held is
 * recognised before it goes out again. A fingerprint identifies an invoice, a claim holds that
 * print with an occurrence number, and an answer, an unknown outcome or a resolution then settles
 * the entry. The tests stage database files and result files in a temporary folder, open the
 * journal and check it through its listing and lookups. Opening it for a run brings the tables up
 * to date and takes in result files, so staging has to come first. Raw SQLite connections plant
 * old layouts and test what the database itself enforces.
 */
#include "common/error.h"
#include "common/json.h"
#include "facturador/invoice_record.h"
#include "facturador/journal/sqlite_journal.h"
#include "facturador/request_document.h"
#include "facturador/validation.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/journal_documents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace json = common::json;

std::string print_of(const std::string& text) {
    return facturador::fingerprint(json::parse(text));
}

// Token and Sign stay out of the print, while the CUIT, the testing flag, the amounts, the
// document number and the items count. The order of members within an object is ignored, yet one
// more item changes the print even when its quantity is 0.
TEST(Fingerprint, SameInvoiceSamePrintWhateverTheTokenKeyOrderOrNumberForm) {
    const std::string base = print_of(
        R"({"Auth": {"Token": "T1", "Sign": "S1", "Cuit": "20111111112", "testing": true},
            "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.0, "DocNro": "30712345678",
                                      "Items": [{"Cantidad": 1, "Importe": 100}]}}})");
    EXPECT_EQ(base.size(), 64u);
    // Other credentials, other key order, other number forms: the same invoice.
    EXPECT_EQ(base, print_of(
                        R"({"FeCAEReq": {"FeDetReq": {"DocNro": "30712345678", "ImpTotal": 121,
                                      "Items": [{"Importe": 1.0e2, "Cantidad": 1.0}]}},
            "Auth": {"Cuit": "20111111112", "Sign": "S2", "Token": "T2", "testing": true}})"));
    // Each of these is another invoice.
    for (
        const char* other : {
            R"({"Auth": {"Cuit": "27333333334", "testing": true}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.0, "DocNro": "30712345678", "Items": [{"Cantidad": 1, "Importe": 100}]}}})",
            R"({"Auth": {"Cuit": "20111111112", "testing": false}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.0, "DocNro": "30712345678", "Items": [{"Cantidad": 1, "Importe": 100}]}}})",
            R"({"Auth": {"Cuit": "20111111112", "testing": true}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.01, "DocNro": "30712345678", "Items": [{"Cantidad": 1, "Importe": 100}]}}})",
            R"({"Auth": {"Cuit": "20111111112", "testing": true}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.0, "DocNro": "30712345679", "Items": [{"Cantidad": 1, "Importe": 100}]}}})",
            R"({"Auth": {"Cuit": "20111111112", "testing": true}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.0, "DocNro": "30712345678", "Items": [{"Importe": 100, "Cantidad": 1}, {"Cantidad": 0}]}}})",
        }) {
        EXPECT_NE(base, print_of(other)) << other;
    }
}

} // namespace

namespace {

class ValidationWithJournal : public test_support::InTempDir {};

// A claim's process is alive only on this machine, in this boot and with its own start time:
// a pid given to another process since, another machine, an ended process and a text that is
// no claimant are not.
TEST(Claimant, IsAliveOnlyForARunningProcessOfThisMachine) {
    const std::string me = facturador::current_claimant();
    const std::string machine = facturador::current_origin().machine;
    std::istringstream parts(me);
    std::string pid, start, boot;
    // A claimant is three words: process id, start time and boot identifier. Taking them apart
    // lets the cases below alter one word at a time.
    ASSERT_TRUE(parts >> pid >> start >> boot) << me;
    struct Case {
        std::string claimant;
        std::string machine;
        bool alive;
    };
    // Adding 1 to the start time imitates a process id that was handed out again. The zeroed
    // identifier stands for another boot, and the last two cases have a process id that is no
    // number and a missing third word. Each deviation on its own is enough to answer false.
    for (const Case& c : std::vector<Case>{
             {me, machine, true},
             {me, "otro-equipo", false},
             {"", machine, false},
             {pid + " " + std::to_string(std::stoll(start) + 1) + " " + boot, machine, false},
             {pid + " " + start + " 00000000-0000-0000-0000-000000000000", machine, false},
             {"self " + start + " " + boot, machine, false},
             {pid + " " + start, machine, false},
         }) {
        EXPECT_EQ(facturador::claimant_alive(c.claimant, c.machine), c.alive)
            << c.claimant << " | " << c.machine;
    }

    // A process that has ended.
    int pipe_ends[2];
    // The pipe carries the child's claimant text to the parent, since only the child itself can
    // produce it.
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it never returns into the test runner and does not run
    // the exit handlers or flush the buffers it inherited from the parent.
    if (child == 0) {
        const std::string claimant = facturador::current_claimant();
        const bool written = ::write(pipe_ends[1], claimant.data(), claimant.size()) ==
                             static_cast<ssize_t>(claimant.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    std::string theirs;
    char buffer[256];
    // The loop ends when read returns 0, which happens only after every write end is closed. This
    // is why the parent closes its own copy first.
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        theirs.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    // Waiting also reaps the child. Until then its process id would still exist as a zombie, and
    // the check below would not be about a process that is gone.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Makes sure that the text really came from the child. An empty or garbled text would also
    // count as not alive and let the last check pass for the wrong reason.
    ASSERT_EQ(theirs.rfind(std::to_string(child) + " ", 0), 0u) << theirs;
    EXPECT_FALSE(facturador::claimant_alive(theirs, machine)) << theirs;
}

TEST_F(ValidationWithJournal, WarnsAboutInvoicesIssuedOrUnansweredBefore) {
    // The invoices differ in their CUIT, which is part of the fingerprint, so an entry for one is
    // never taken for another. Invoice 2 is not sent at all and must draw no warning.
    const std::string sheet = invoice_sheet::pipe_csv(
        {invoice_sheet::row({{"ID", "1"}}),
         invoice_sheet::row({{"ID", "2"}, {"CUIT Representado", "27333333334"}}),
         invoice_sheet::row({{"ID", "3"}, {"CUIT Representado", "20444444445"}})});
    facturador::InvoiceTable table = facturador::read_invoice_records_from_text(sheet);
    auto journal = facturador::sqlite_journal::open_for_run();
    // A production run issued invoice 1 and got no answer for invoice 3.
    for (auto& [id, record] : table) {
        if (id == "2") {
            continue;
        }
        json::Value document = facturador::build_request_document(record, "T", "S", false);
        // Recording the sending creates the entry in its unsettled state. Invoice 3 gets no answer
        // afterwards and stays there, which is what an interrupted run leaves behind.
        auto entry = journal->record_sending(record.CUIT_Representado, id, document);
        if (id == "1") {
            journal->record_answer(entry, facturador::EntryState::Issued, "7", "74000000000001",
                                   "x");
        }
    }

    auto earlier_warnings = [&](bool testing) {
        facturador::ValidationOptions options;
        // The options hold a plain pointer, so the journal has to stay open for as long as the
        // validation runs.
        options.journal = journal.get();
        options.testing = testing;
        std::vector<std::string> seen;
        for (const facturador::Problem& problem :
             facturador::validate_invoice_sheet(sheet, options).problems) {
            // The validation can report other problems as well. Only messages that begin with this
            // phrase concern earlier sendings, so the rest is filtered out before comparing.
            if (problem.message.rfind("Esta factura ", 0) == 0) {
                seen.push_back(problem.id.value_or("") + ": " + problem.message);
            }
        }
        return seen;
    };
    EXPECT_EQ(earlier_warnings(false),
              (std::vector<std::string>{
                  "1: Esta factura ya fue emitida con CAE en una ejecución anterior (mismo CUIT, "
                  "receptor, fecha, importes e ítems): al emitir se preguntará si omitirla.",
                  "3: Esta factura se envió en una ejecución anterior sin respuesta completa: "
                  "verifique en el servicio si fue emitida antes de volver a enviarla."}));
    // The testing environment is another set of invoices.
    EXPECT_TRUE(earlier_warnings(true).empty());
}

} // namespace

namespace {

namespace fs = std::filesystem;
using journal_documents::claim_of;
using journal_documents::in_testing;
using journal_documents::invoice;
using journal_documents::result_file;

// Each entry is shown as ID, state and occurrence. An occurrence of 0 means that the entry holds
// nothing, as for a rejected invoice, which may be sent again.
std::vector<std::string> states(const facturador::Journal& journal) {
    std::vector<std::string> out;
    for (const auto& e : journal.list({})) {
        out.push_back(e.id + ":" + facturador::state_text(e) + ":" + std::to_string(e.occurrence));
    }
    return out;
}

class JournalClaims : public test_support::InTempDir {};

TEST_F(JournalClaims, TheDatabaseItselfRefusesASecondHolder) {
    auto journal = facturador::sqlite_journal::open_for_run();
    const json::Value a = invoice(1);
    journal->claim(claim_of(a, 1));
    // The journal is closed before the raw connection opens, so the insert meets only the
    // constraint stored in the file and none of the journal's own checks.
    journal.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(facturador::kJournalFile, &db), SQLITE_OK);
    // The CUIT, the ID and the state all differ from the claimed entry. Only the print and the
    // occurrence agree, and that pair is enough for the database to refuse the row.
    const std::string insert =
        "INSERT INTO emisiones (enviada, cuit, id, receptor, tipo, punto_venta, total, estado, "
        "huella, ocurrencia) VALUES ('x','c','2','r','t','p','1','emitida','" +
        facturador::fingerprint(a) + "', 1)";
    EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_CONSTRAINT);
    sqlite3_close(db);
}

class JournalTakeIn : public test_support::InTempDir {};

// The state comes from the CAE in the result file: the first file has one and becomes issued, the
// second has an empty one and becomes rejected. Taking in runs at each opening for a run until the
// mark says that it was completed.
TEST_F(JournalTakeIn, ResultFilesAreTakenInUntilTheMarkIsWritten) {
    test_support::write_text("resultado/20111111112/1-30712345678-1-3-7-.json",
                             result_file(invoice(1), "74000000000001"));
    test_support::write_text("resultado/20111111112/2-30712345678-1-3-8-Error.json",
                             result_file(invoice(2), ""));
    struct Case {
        const char* name;
        std::function<void()> stage; // the journal file before the run
    };
    const Case cases[] = {
        {"no journal", [] {}},
        {"0 bytes", [] { test_support::write_text(facturador::kJournalFile, ""); }},
        {"tables but no mark (a take-in cut short)",
         [] {
             // The returned journal is destroyed at the end of this statement, which leaves a file
             // with its tables. The delete then removes both the mark and the entries, so the next
             // run has to start the take-in again.
             facturador::sqlite_journal::open_for_run();
             sqlite3* db = nullptr;
             sqlite3_open(facturador::kJournalFile, &db);
             sqlite3_exec(db, "DELETE FROM marcas; DELETE FROM emisiones", nullptr, nullptr,
                          nullptr);
             sqlite3_close(db);
         }},
    };
    for (const Case& c : cases) {
        // The two companion files belong to SQLite's write-ahead log. Left beside a new database
        // they could mix the previous case into this one.
        for (const char* name :
             {"emisiones.sqlite", "emisiones.sqlite-wal", "emisiones.sqlite-shm"}) {
            fs::remove(name);
        }
        c.stage();
        auto journal = facturador::sqlite_journal::open_for_run();
        // The issued invoice holds occurrence 1, while the rejected one stays at 0 and leaves its
        // print free.
        EXPECT_EQ(states(*journal), (std::vector<std::string>{"1:emitida:1", "2:rechazada:0"}))
            << c.name;
        // Idempotent: once more changes nothing.
        journal.reset();
        journal = facturador::sqlite_journal::open_for_run();
        EXPECT_EQ(journal->list({}).size(), 2u) << c.name;
        // A lookup returns what is held for the requested prints, and earlier_state then answers
        // for a single occurrence. This checks that a taken-in file blocks the invoice as firmly
        // as a recorded answer does.
        auto held = journal->lookup({facturador::fingerprint(invoice(1))});
        EXPECT_EQ(facturador::earlier_state(held, facturador::fingerprint(invoice(1)), 1),
                  facturador::Earlier::Issued)
            << c.name;
    }
}

TEST_F(JournalTakeIn, AJournalOfTheEarlierLayoutIsBroughtUpToDate) {
    // The layout before occurrences: two holders of one print, a rejection.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(facturador::kJournalFile, &db), SQLITE_OK);
    const std::string print = facturador::fingerprint(invoice(1));
    // This layout has neither an occurrence nor a reason column and no marks table. All three rows
    // share one print, so the upgrade has to number the holders before a unique rule on print and
    // occurrence can apply.
    const std::string sql =
        "CREATE TABLE emisiones (enviada TEXT NOT NULL, cuit TEXT NOT NULL, id TEXT NOT NULL, "
        "receptor TEXT NOT NULL, tipo TEXT NOT NULL, punto_venta TEXT NOT NULL, total TEXT NOT "
        "NULL, numero TEXT NOT NULL DEFAULT '', cae TEXT NOT NULL DEFAULT '', archivo TEXT NOT "
        "NULL DEFAULT '', estado TEXT NOT NULL, huella TEXT NOT NULL);"
        "INSERT INTO emisiones VALUES ('2026-01-01 00:00:00','c','1','r','t','p','1','7','C','',"
        "'emitida','" +
        print +
        "');"
        "INSERT INTO emisiones VALUES ('2026-01-01 00:00:01','c','2','r','t','p','1','','','',"
        "'rechazada','" +
        print +
        "');"
        "INSERT INTO emisiones VALUES ('2026-01-01 00:00:02','c','3','r','t','p','1','','','',"
        "'enviando','" +
        print + "');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    // Read-only (emitidas, validar) it reads as it stands.
    auto read_only = facturador::sqlite_journal::open_read_only();
    auto held = read_only->lookup({print});
    // Without stored occurrences, the holders are counted as they are read: the issued row stands
    // for the first and the unsettled one for the second. The rejected row between them is not
    // counted.
    EXPECT_EQ(facturador::earlier_state(held, print, 1), facturador::Earlier::Issued);
    EXPECT_EQ(facturador::earlier_state(held, print, 2), facturador::Earlier::Unknown);
    EXPECT_EQ(read_only->list({}).size(), 3u);
    // The read-only connection is closed before the file is opened for a run, which changes its
    // layout.
    read_only.reset();

    auto journal = facturador::sqlite_journal::open_for_run();
    // The upgrade gives the issued row occurrence 1, the unsettled one 2 and the rejected one 0.
    // The unsettled entry is listed first although its time is the latest, ahead of the others in
    // order of time.
    EXPECT_EQ(states(*journal),
              (std::vector<std::string>{"3:enviando:2", "1:emitida:1", "2:rechazada:0"}));
    // Occurrence 2 is already held by the unsettled entry, so claiming it is refused. Occurrence 3
    // is the first free one.
    EXPECT_TRUE(journal->claim(claim_of(invoice(1), 2)).taken);
    EXPECT_FALSE(journal->claim(claim_of(invoice(1), 3)).taken);
}

TEST_F(JournalTakeIn, AJournalWithoutItsTablesReadsAsEmpty) {
    // SQLite treats a file of 0 bytes as an empty database. Opening it read-only succeeds and
    // cannot create the tables, so listing and lookup have to cope with their absence.
    test_support::write_text(facturador::kJournalFile, "");
    auto journal = facturador::sqlite_journal::open_read_only();
    ASSERT_NE(journal, nullptr);
    EXPECT_TRUE(journal->list({}).empty());
    EXPECT_TRUE(journal->lookup({"x"}).empty());
}

TEST_F(JournalClaims, AJournalRemovedOrReplacedIsNoticed) {
    auto journal = facturador::sqlite_journal::open_for_run();
    EXPECT_NO_THROW(journal->check_in_place());
    // The open connection keeps following the renamed file, so writes would still succeed but land
    // where no later run looks. The check therefore has to compare the path with the file that is
    // open.
    fs::rename(facturador::kJournalFile, "aparte.sqlite");
    EXPECT_THROW(journal->check_in_place(), common::Error);
    // A file with the right name is not enough: this one is a different file, and the check still
    // refuses it.
    test_support::write_text(facturador::kJournalFile, "");
    EXPECT_THROW(journal->check_in_place(), common::Error);
    fs::remove(facturador::kJournalFile);
    // Putting the original file back under its name makes the same open journal valid again, so
    // the failure is not remembered.
    fs::rename("aparte.sqlite", facturador::kJournalFile);
    EXPECT_NO_THROW(journal->check_in_place());
}

} // namespace

namespace {

namespace fs = std::filesystem;

// The environment is shown as stored and is empty for an entry that does not tell it.
std::vector<std::string> environments(const std::vector<facturador::JournalEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.id + ":" + facturador::state_text(e) + ":" + e.environment);
    }
    return out;
}

std::int64_t user_version() {
    sqlite3* db = nullptr;
    // The separate read-only connection looks at the file without upgrading it. The expectation is
    // of the non-fatal kind because the fatal ones cannot be used in a function that returns a
    // value.
    EXPECT_EQ(sqlite3_open_v2(facturador::kJournalFile, &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
    // Returns -1 when the query gives no row, which matches none of the versions expected below.
    const std::int64_t version =
        sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return version;
}

class JournalEnvironments : public test_support::InTempDir {};

TEST_F(JournalEnvironments, EachEntryKeepsItsEnvironmentAndTheListingKeepsOne) {
    // A testing run of an earlier version wrote its result among the production ones: the
    // take-in reads the environment from the echoed request, not from where the file lies.
    test_support::write_text("resultado/20111111112/9-30712345678-1-3-7-.json",
                             result_file(in_testing(invoice(9)), "74000000000009"));
    auto journal = facturador::sqlite_journal::open_for_run();
    const json::Value production = invoice(1);
    const json::Value testing = in_testing(invoice(1));
    // The same invoice in the two environments: two invoices, each held on its own.
    facturador::ClaimRequest request = claim_of(production, 1);
    // The two claims get different IDs only so that the listing can tell them apart. They do not
    // collide because the testing flag is part of the fingerprint.
    request.id = "1";
    const facturador::Claim one = journal->claim(request);
    ASSERT_FALSE(one.taken);
    request = claim_of(testing, 1);
    request.id = "2";
    ASSERT_FALSE(journal->claim(request).taken);
    // Only the production claim is settled. The testing one stays unsettled, so the listing has to
    // show it as "enviando" and put it first.
    journal->record_answer(one.entry, {facturador::EntryState::Issued, "7", "C", "r.json", ""});

    struct Case {
        const char* environment;
        std::vector<std::string> listed;
    };
    // An empty environment in the filter means no filter, so the first case lists all three
    // entries.
    const Case cases[] = {
        {"", {"2:enviando:pruebas", "9:emitida:pruebas", "1:emitida:produccion"}},
        {facturador::kEnvironmentTesting, {"2:enviando:pruebas", "9:emitida:pruebas"}},
        {facturador::kEnvironmentProduction, {"1:emitida:produccion"}},
    };
    for (const Case& c : cases) {
        // Entries 9 and 1 share their second: 9 was written first.
        EXPECT_EQ(environments(journal->list({.environment = c.environment})), c.listed)
            << c.environment;
        // A second, read-only connection is opened while the run's journal is still open, and it
        // must see the same committed entries.
        auto reader = facturador::sqlite_journal::open_read_only();
        EXPECT_EQ(environments(reader->list({.environment = c.environment})), c.listed)
            << c.environment;
    }
}

TEST_F(JournalEnvironments, AJournalOfTheLayoutBeforeEnvironmentsGetsTheColumnAtTheNextRun) {
    // The layout with claims, marks and reasons (version 2): an issued production or testing
    // invoice (which one, it does not say), a testing result under pruebas/, an unknown outcome.
    const std::string print = facturador::fingerprint(invoice(1));
    // The first row carries the real print of invoice 1, so that a later claim can meet it, while
    // "x" and "y" match no invoice. The mark is already set, which tells the run that the result
    // files were taken in before.
    const std::string sql =
        "CREATE TABLE emisiones (enviada TEXT NOT NULL, cuit TEXT NOT NULL, id TEXT NOT NULL, "
        "receptor TEXT NOT NULL, tipo TEXT NOT NULL, punto_venta TEXT NOT NULL, total TEXT NOT "
        "NULL, numero TEXT NOT NULL DEFAULT '', cae TEXT NOT NULL DEFAULT '', archivo TEXT NOT "
        "NULL DEFAULT '', estado TEXT NOT NULL, huella TEXT NOT NULL, ocurrencia INTEGER NOT "
        "NULL DEFAULT 0, motivo TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX emisiones_huella ON emisiones (huella);"
        "CREATE UNIQUE INDEX emisiones_reserva ON emisiones (huella, ocurrencia) WHERE estado IN "
        "('enviando', 'emitida');"
        "CREATE TABLE marcas (clave TEXT PRIMARY KEY, valor TEXT NOT NULL);"
        "INSERT INTO marcas VALUES ('resultados_incorporados', '2026-01-01 00:00:00');"
        "INSERT INTO emisiones VALUES ('2026-01-01 00:00:00','20111111112','1','r','1','3','1',"
        "'7','C','resultado/20111111112/1-r-1-3-7-.json','emitida','" +
        print +
        "',1,'');"
        "INSERT INTO emisiones VALUES ('2026-01-01 00:00:01','20111111112','2','r','1','3','1',"
        "'8','D','pruebas/resultado/20111111112/2-r-1-3-8-.json','emitida','x',1,'');"
        "INSERT INTO emisiones VALUES ('2026-01-01 00:00:02','20111111112','3','r','1','3','1',"
        "'','','','enviando','y',1,'corte');"
        "PRAGMA user_version = 2;";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(facturador::kJournalFile, &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    // Read-only (emitidas, validar, the record window) it reads as it stands, untouched.
    {
        auto reader = facturador::sqlite_journal::open_read_only();
        EXPECT_EQ(environments(reader->list({})),
                  (std::vector<std::string>{"3:enviando:", "1:emitida:", "2:emitida:"}));
        // An entry of unknown environment is left out when one is asked for, rather than being
        // counted as production.
        EXPECT_TRUE(reader->list({.environment = facturador::kEnvironmentProduction}).empty());
        EXPECT_EQ(facturador::earlier_state(reader->lookup({print}), print, 1),
                  facturador::Earlier::Issued);
    }
    // The read-only opening must not have upgraded the file, so it still carries the old version
    // number.
    EXPECT_EQ(user_version(), 2);

    auto journal = facturador::sqlite_journal::open_for_run();
    EXPECT_EQ(user_version(), 5);
    // Old entries keep what they held; only a result under pruebas/ tells its environment.
    EXPECT_EQ(environments(journal->list({})),
              (std::vector<std::string>{"3:enviando:", "1:emitida:", "2:emitida:pruebas"}));
    // The unsettled entry is the first of the listing, so index 0 is the one that was stored with
    // a reason.
    EXPECT_EQ(journal->list({})[0].reason, "corte");
    // The old row holds its print even though its environment is unknown, so the first occurrence
    // is refused. The second is free and becomes a new entry with its environment filled in.
    EXPECT_TRUE(journal->claim(claim_of(invoice(1), 1)).taken);
    const facturador::Claim fresh = journal->claim(claim_of(invoice(1), 2));
    ASSERT_FALSE(fresh.taken);
    EXPECT_EQ(environments(journal->list({.environment = facturador::kEnvironmentProduction})),
              (std::vector<std::string>{"1:enviando:produccion"}));
    // The database still refuses a second holder.
    journal.reset();
    ASSERT_EQ(sqlite3_open(facturador::kJournalFile, &db), SQLITE_OK);
    // The row repeats the print with occurrence 2, the one just claimed. This shows that the
    // unique rule outlived the upgrade and also covers entries made after it.
    const std::string second = "INSERT INTO emisiones (enviada, cuit, id, receptor, tipo, "
                               "punto_venta, total, estado, huella, ocurrencia) VALUES "
                               "('x','c','4','r','t','p','1','emitida','" +
                               print + "', 2)";
    EXPECT_EQ(sqlite3_exec(db, second.c_str(), nullptr, nullptr, nullptr), SQLITE_CONSTRAINT);
    sqlite3_close(db);
    // Opened again: nothing more to change.
    EXPECT_EQ(facturador::sqlite_journal::open_for_run()->list({}).size(), 4u);
    EXPECT_EQ(user_version(), 5);
    // Older entries do not say where they were sent from; a claim now does.
    const facturador::Origin here = facturador::current_origin();
    EXPECT_EQ(here.folder,
              std::filesystem::weakly_canonical(std::filesystem::current_path()).string());
    for (const auto& e : facturador::sqlite_journal::open_read_only()->list({})) {
        // The row number returned by the claim identifies the new entry, since the ID 1 also
        // belongs to an older one.
        const bool claimed_now = e.rowid == fresh.entry;
        EXPECT_EQ(e.machine, claimed_now ? here.machine : "") << e.id;
        EXPECT_EQ(e.folder, claimed_now ? here.folder : "") << e.id;
        // Nor which process claimed them: none is in flight; the claim made now is, until its
        // answer or its unknown outcome is recorded.
        EXPECT_EQ(e.claimant, claimed_now ? facturador::current_claimant() : "") << e.id;
        // The claim is in flight although its journal was closed above: no answer was recorded and
        // the claiming process, this test, is still running.
        EXPECT_EQ(e.in_flight, claimed_now) << e.id;
    }
}

// Entries come into the journal in several ways, and each has to fill in the origin. A taken-in
// result file gets the machine and folder of the run that takes it in.
TEST_F(JournalEnvironments, EveryEntryRecordsTheMachineAndTheFolderItWasSentFrom) {
    // A result file of a run before the journal existed, taken in; a claim; a settled one.
    test_support::write_text("resultado/20111111112/9-30712345678-1-3-7-.json",
                             result_file(invoice(9), "74000000000009"));
    auto journal = facturador::sqlite_journal::open_for_run();
    const facturador::Claim claimed = journal->claim(claim_of(invoice(1), 1));
    ASSERT_FALSE(claimed.taken);
    // Recording an unknown outcome ends the flight of the claim but leaves it unsettled, which is
    // the state that can be resolved by hand.
    journal->record_unknown(claimed.entry, "corte");
    journal.reset();
    // Only the ID is given, so the entry is looked for among those sent from this machine and
    // folder. Settling it must leave its origin as it was.
    facturador::sqlite_journal::open_for_update()->resolve({.id = "1"});
    const facturador::Origin here = facturador::current_origin();
    ASSERT_FALSE(here.machine.empty());
    const auto entries = facturador::sqlite_journal::open_read_only()->list({});
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.machine, here.machine) << e.id;
        EXPECT_EQ(e.folder, here.folder) << e.id;
    }
}

// An entry written before the journal recorded machines and folders may be any folder's: it is
// settled from here only when it is the only one of its ID; a refusal says so.
TEST_F(JournalEnvironments, AnEntryWithoutAnOriginIsSettledOnlyWhenItIsTheOnlyOne) {
    // ID 3 has one unsettled entry and ID 5 has two, with nothing recorded about where they came
    // from. Their prints "x", "y" and "z" serve to recognise each row afterwards.
    const std::string sql =
        "CREATE TABLE emisiones (enviada TEXT NOT NULL, cuit TEXT NOT NULL, id TEXT NOT NULL, "
        "receptor TEXT NOT NULL, tipo TEXT NOT NULL, punto_venta TEXT NOT NULL, total TEXT NOT "
        "NULL, numero TEXT NOT NULL DEFAULT '', cae TEXT NOT NULL DEFAULT '', archivo TEXT NOT "
        "NULL DEFAULT '', estado TEXT NOT NULL, huella TEXT NOT NULL, ocurrencia INTEGER NOT "
        "NULL DEFAULT 0, motivo TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE marcas (clave TEXT PRIMARY KEY, valor TEXT NOT NULL);"
        "INSERT INTO marcas VALUES ('resultados_incorporados', '2026-01-01 00:00:00');"
        "INSERT INTO emisiones VALUES ('2026-01-01 00:00:00','20111111112','3','r','1','3','1',"
        "'','','','enviando','x',1,'corte');"
        "INSERT INTO emisiones VALUES ('2026-01-01 00:00:01','20111111112','5','r','1','3','1',"
        "'','','','enviando','y',1,'corte');"
        "INSERT INTO emisiones VALUES ('2026-01-01 00:00:02','20111111112','5','r','1','3','1',"
        "'','','','enviando','z',1,'corte');"
        "PRAGMA user_version = 2;";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(facturador::kJournalFile, &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // Opening for a run upgrades the layout and closes again at once. The origin columns it adds
    // stay empty for these rows.
    facturador::sqlite_journal::open_for_run();

    auto journal = facturador::sqlite_journal::open_for_update();
    const facturador::JournalEntry only = journal->resolve({.id = "3"});
    // The entry is settled but not claimed for this folder: its folder is still empty afterwards,
    // so the journal does not invent an origin.
    EXPECT_EQ(only.fingerprint + "|" + only.folder, "x|");
    try {
        journal->resolve({.id = "5"});
        ADD_FAILURE() << "settled one of two entries without an origin";
    } catch (const common::Error& e) {
        const facturador::Origin here = facturador::current_origin();
        // The refusal tells where the search was made and where entries of that ID do exist. Here
        // these have no recorded origin, and the text explains the options for choosing one.
        EXPECT_EQ(std::string(e.what()),
                  "El registro de emisiones no tiene ninguna factura con ID 5 de resultado "
                  "desconocido (o ya resuelta) enviada desde equipo " +
                      here.machine + ", carpeta " + here.folder +
                      ". Las hay enviadas desde: equipo y carpeta sin registrar. Indique cuál "
                      "con --carpeta RUTA y, si es de otro equipo, --maquina NOMBRE. Una "
                      "factura sin equipo ni carpeta registrados se anota solo cuando es la "
                      "única con ese ID.");
    }
    // This folder's own entry of that ID is settled, and the older ones stay unknown.
    journal->record_sending("20111111112", "5", invoice(5));
    EXPECT_EQ(journal->resolve({.id = "5"}).fingerprint, facturador::fingerprint(invoice(5)));
    for (const auto& e : journal->list({})) {
        if (e.fingerprint == "y" || e.fingerprint == "z") {
            EXPECT_EQ(e.state, facturador::EntryState::Sending) << e.fingerprint;
        }
    }
}

TEST_F(JournalEnvironments, TestingResultsAreTakenInBesideProductionOnesWhateverTheJournalLost) {
    // The two files have the same name and differ by folder and by the testing flag in the echoed
    // request. If names alone were compared, one would hide the other.
    const std::string production = "resultado/20111111112/1-30712345678-1-3-7-.json";
    const std::string testing = "pruebas/resultado/20111111112/1-30712345678-1-3-7-.json";
    test_support::write_text(production, result_file(invoice(1), "74000000000001"));
    test_support::write_text(testing, result_file(in_testing(invoice(1)), "74000000000002"));
    test_support::write_text("pruebas/resultado/20111111112/2-30712345678-1-3-8-Error.json",
                             result_file(in_testing(invoice(2)), ""));
    struct Case {
        const char* name;
        std::function<void()> stage; // the journal file before the run
    };
    const Case cases[] = {
        {"no journal", [] {}},
        {"a journal that took in resultado/ alone",
         [] {
             // Starts from a complete journal and removes the testing entries with every mark
             // except the one for the production results. The next run must take in the testing
             // folder again and leave the production entry alone.
             facturador::sqlite_journal::open_for_run();
             sqlite3* db = nullptr;
             sqlite3_open(facturador::kJournalFile, &db);
             sqlite3_exec(db,
                          "DELETE FROM emisiones WHERE ambiente = 'pruebas'; DELETE FROM marcas "
                          "WHERE clave <> 'resultados_incorporados'",
                          nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
        {"a testing take-in cut short",
         [] {
             // Here only invoice 2 is lost, while the testing entry of invoice 1 survives without
             // its mark. The repeated take-in therefore has to add the missing one and must not
             // double the other.
             facturador::sqlite_journal::open_for_run();
             sqlite3* db = nullptr;
             sqlite3_open(facturador::kJournalFile, &db);
             sqlite3_exec(db,
                          "DELETE FROM emisiones WHERE id = '2'; DELETE FROM marcas WHERE clave "
                          "<> 'resultados_incorporados'",
                          nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
    };
    for (const Case& c : cases) {
        for (const char* name :
             {"emisiones.sqlite", "emisiones.sqlite-wal", "emisiones.sqlite-shm"}) {
            fs::remove(name);
        }
        c.stage();
        auto journal = facturador::sqlite_journal::open_for_run();
        const auto entries = journal->list({});
        EXPECT_EQ(environments(entries),
                  (std::vector<std::string>{"1:emitida:produccion", "1:emitida:pruebas",
                                            "2:rechazada:pruebas"}))
            << c.name;
        ASSERT_EQ(entries.size(), 3u) << c.name;
        // Each entry points at the file it came from, so the path still tells the two invoices
        // with ID 1 apart.
        EXPECT_EQ(entries[0].result_file + " " + entries[1].result_file, production + " " + testing)
            << c.name;
        // Each environment's invoice is held as issued, once.
        for (const json::Value& document : {invoice(1), in_testing(invoice(1))}) {
            const std::string print = facturador::fingerprint(document);
            const auto held = journal->lookup({print});
            EXPECT_EQ(facturador::earlier_state(held, print, 1), facturador::Earlier::Issued)
                << c.name;
            // Being issued is not enough to check, because an entry taken in twice would also read
            // as issued. The number of holders shows that there is just one.
            EXPECT_EQ(held.at(print).held.size(), 1u) << c.name;
        }
        // A journal that is now complete is opened once more, and the count must stay at three.
        journal.reset();
        EXPECT_EQ(facturador::sqlite_journal::open_for_run()->list({}).size(), 3u) << c.name;
    }
}

} // namespace

namespace {

namespace fs = std::filesystem;

// Sets (or unsets, with nullptr) an environment variable for a scope.
class VariableGuard {
public:
    // Only the pointer to the name is stored, so the name has to outlive the guard; the string
    // literals used here do. The old value is copied because the pointer from getenv may become
    // invalid once the variable changes.
    VariableGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name); old != nullptr) {
            saved_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A variable that did not exist before is removed again rather than left empty, since the code
    // under test may treat the two differently.
    ~VariableGuard() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time when destroyed, possibly in the middle of
    // another guard's scope.
    VariableGuard(const VariableGuard&) = delete;
    VariableGuard& operator=(const VariableGuard&) = delete;

private:
    const char* name_;
    // Empty when the variable was unset, which is different from holding an empty string.
    std::optional<std::string> saved_;
};

TEST(JournalPlace, EachValueNamesItsPlaceAndTheUsersJournalIsInTheDataFolder) {
    using Kind = facturador::JournalPlace::Kind;
    // Set for the whole test, so the expected home paths do not depend on the account that runs
    // it.
    VariableGuard home("HOME", "/home/ana");
    struct Case {
        std::optional<std::string> value;
        const char* data_home; // XDG_DATA_HOME, nullptr: unset
        Kind kind;
        std::string file; // for User and Folder
    };
    // An absent, empty or blank value means the user's journal, the same as "usuario". The value
    // "carpeta" gives a relative file name, which resolves in the working folder whatever the data
    // folder is.
    const std::vector<Case> cases = {
        {std::nullopt, "/datos/ana", Kind::User, "/datos/ana/quenfa/emisiones.sqlite"},
        {"", nullptr, Kind::User, "/home/ana/.local/share/quenfa/emisiones.sqlite"},
        {"  ", "/datos/ana", Kind::User, "/datos/ana/quenfa/emisiones.sqlite"},
        {"usuario", nullptr, Kind::User, "/home/ana/.local/share/quenfa/emisiones.sqlite"},
        // A relative data folder is not one (the XDG rules): the home's is used.
        {"usuario", "datos", Kind::User, "/home/ana/.local/share/quenfa/emisiones.sqlite"},
        {"carpeta", "/datos/ana", Kind::Folder, "emisiones.sqlite"},
        {"postgresql://emisor@db/quenfa", "/datos/ana", Kind::Shared, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(ausente)") + " " + (c.data_home ? c.data_home : "-"));
        // Declared inside the loop, so each case ends by restoring the variable before the next
        // one sets it.
        VariableGuard data("XDG_DATA_HOME", c.data_home);
        const facturador::JournalPlace place = facturador::journal_place(c.value);
        EXPECT_EQ(place.kind, c.kind);
        // A shared journal lives in a database server, so there is no file path to compare.
        if (c.kind != Kind::Shared) {
            EXPECT_EQ(place.file.string(), c.file);
        }
    }
    // A value with an unsupported scheme is refused instead of being taken as a file name or
    // replaced by the default.
    EXPECT_THROW(facturador::journal_place(std::string("sqlite:///tmp/x")), common::Error);
}

class UserJournal : public test_support::InTempDir {
protected:
    // The path lies under the data folder of the fixture, so the tests never touch the journal of
    // the person running them.
    fs::path user_journal() const { return dir_.data_home() / "quenfa" / "emisiones.sqlite"; }
};

// The user's journal holds a series with a lock file in `series/`, owner-only; a folder's own
// journal holds nothing (the folder lock keeps other runs out), never a wait.
TEST_F(UserJournal, SeriesLockFilesAreOwnerOnlyAndAFolderJournalHoldsNothing) {
    auto user = facturador::sqlite_journal::open_user(user_journal());
    const facturador::Series series{"20111111112", "3", "1"};
    // Nobody else holds the series, so the hold is granted and the folder for lock files is
    // created beside the journal.
    auto held = user->hold_series(series, [](const std::string&) { return false; });
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(test_support::file_mode(user_journal().parent_path() / "series"), 0700u);

    auto own = facturador::sqlite_journal::open_for_run();
    auto first = own->hold_series(series, [](const std::string&) { return false; });
    EXPECT_NE(first, nullptr);
    // The first hold is still alive here. A second one for the same series is granted all the
    // same, which shows that a folder's journal excludes nobody.
    EXPECT_NE(own->hold_series(series, [](const std::string&) { return false; }), nullptr);
}

// The user's journal is made owner-only: the file 0600 and its folder 0700.
TEST_F(UserJournal, TheUsersJournalIsOwnerOnly) {
    // The temporary journal closes at once. What is checked is the file and the folder that it
    // leaves behind on creating them.
    facturador::sqlite_journal::open_user_for_run(user_journal());
    EXPECT_EQ(test_support::file_mode(user_journal()), 0600u);
    EXPECT_EQ(test_support::file_mode(user_journal().parent_path()), 0700u);
}

// The user's journal remembers its folders outside itself: a journal that replaced it refuses a
// run, naming every folder the lost one knew (the list beside the file) and the folder whose
// mark names the lost one, until each is taken in; one that knows them all runs. A journal of
// an older version, without id nor list, lists its folders at its next run.
TEST_F(UserJournal, AReplacedJournalRefusesUntilTheFoldersOfTheLostOneAreTakenIn) {
    // The starting folder is saved as an absolute path because the test changes the working folder
    // repeatedly, and relative names would then point elsewhere.
    const fs::path top = fs::current_path();
    for (const char* folder : {"nov", "oct", "dic"}) {
        fs::create_directory(folder);
    }
    const json::Value a = journal_documents::invoice(1);
    // The folder has to be entered before the journal is opened: a run registers the current
    // working folder and leaves its mark file there.
    fs::current_path(top / "nov");
    {
        auto journal = facturador::sqlite_journal::open_user_for_run(user_journal());
        const std::int64_t e = journal->record_sending("20111111112", "1", a);
        journal->record_answer(e, facturador::EntryState::Issued, "7", "74000000000001",
                               "resultado/20111111112/1-x-1-3-7-.json");
    }
    // The result file is what makes a recovery possible: once the database is gone, it is the only
    // evidence that this invoice was issued.
    test_support::write_text("resultado/20111111112/1-x-1-3-7-.json",
                             journal_documents::result_file(a, "74000000000001"));
    fs::current_path(top / "oct");
    facturador::sqlite_journal::open_user_for_run(user_journal());
    EXPECT_TRUE(fs::exists(top / "oct" / ".quenfa-registro"));

    // Only the database and its companions are removed. The list beside it and the mark files in
    // the folders stay, and they are what gives the loss away.
    for (const char* end : {"", "-wal", "-shm"}) {
        fs::remove(user_journal().string() + end);
    }
    // Runs the opening from the given folder and returns the refusal, or an empty text when the
    // run is allowed. It leaves the working folder changed, and an allowed run registers that
    // folder.
    auto refusal = [&](const fs::path& folder) {
        fs::current_path(folder);
        try {
            facturador::sqlite_journal::open_user_for_run(user_journal());
        } catch (const common::Error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // A folder the lost journal never knew: both of its folders are named.
    std::string text = refusal(top / "dic");
    EXPECT_NE(text.find("no conoce 2 carpetas de trabajo"), std::string::npos) << text;
    for (const char* folder : {"nov", "oct"}) {
        EXPECT_NE(text.find("--importar '" + (top / folder).string() + "'"), std::string::npos)
            << text;
    }
    // November itself: its mark names the lost journal; October is named too.
    text = refusal(top / "nov");
    // A result of 0 means that the message begins with this sentence, so the folder's own problem
    // comes before the remark about the other folders.
    EXPECT_EQ(text.find("Esta carpeta de trabajo se incorporó a otro registro de emisiones"), 0u)
        << text;
    EXPECT_NE(text.find("Además, el registro de emisiones " + user_journal().string() +
                        " no conoce una carpeta de trabajo"),
              std::string::npos)
        << text;
    // Taken in one by one (as `emitidas --importar` does): the last refusal names only October.
    facturador::open_journal({facturador::JournalPlace::Kind::User, user_journal(), {}},
                             facturador::JournalUse::TakeIn)
        ->take_in_folder(top / "nov");
    text = refusal(top / "dic");
    EXPECT_NE(text.find("no conoce una carpeta de trabajo"), std::string::npos) << text;
    // November has been taken in, so it must have disappeared from the message while October
    // remains.
    EXPECT_EQ(text.find((top / "nov").string()), std::string::npos) << text;
    facturador::open_journal({facturador::JournalPlace::Kind::User, user_journal(), {}},
                             facturador::JournalUse::TakeIn)
        ->take_in_folder(top / "oct");
    EXPECT_EQ(refusal(top / "dic"), "");
    auto journal = facturador::sqlite_journal::open_user_for_run(user_journal());
    // The replacement journal never saw this invoice being sent. It knows it as issued only
    // through November's result file, and that is enough to refuse the claim.
    EXPECT_TRUE(journal->claim(journal_documents::claim_of(a, 1)).taken_issued);
    journal.reset();

    // A journal of an older version: no id, no list beside it. Its next run lists its folders.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(user_journal().c_str(), &db), SQLITE_OK);
        // Deleting this mark takes away the journal's own identifier but keeps its entries and the
        // folders it knows.
        EXPECT_EQ(sqlite3_exec(db, "DELETE FROM marcas WHERE clave = 'registro'", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    fs::remove(user_journal().parent_path() / "emisiones-carpetas.txt");
    for (const char* folder : {"nov", "oct", "dic"}) {
        fs::remove(top / folder / ".quenfa-registro");
    }
    // With no identifier, no list and no mark files, nothing points to a lost journal, so the run
    // is allowed.
    EXPECT_EQ(refusal(top / "dic"), "");
    const std::string list =
        test_support::read_text(user_journal().parent_path() / "emisiones-carpetas.txt");
    // Only "dic" was opened since the list was deleted, yet all three folders are in it. The other
    // two must therefore have come from what the journal itself still knew.
    for (const char* folder : {"nov", "oct", "dic"}) {
        EXPECT_NE(list.find("\"" + (top / folder).string() + "\""), std::string::npos) << list;
    }
    // Goes back to the folder where the test began, so that the fixture finds the working folder
    // as it was.
    fs::current_path(top);
}

} // namespace
