// The shared journal on a real PostgreSQL server (the ctest fixture `postgresql`).
#include "common/error.h"
#include "common/json.h"
#include "facturador/journal.h"
#include "facturador/journal_place.h"
#include "facturador/pg_journal.h"
#include "tests/pg/pg_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace {

namespace json = common::json;
namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// A small request document of one invoice; `n` tells invoices apart.
json::Value invoice(int n, const std::string& cuit = "20111111112", bool testing = false) {
    return json::parse(R"({"Auth": {"Token": "T", "Sign": "S", "Cuit": ")" + cuit +
                       R"(", "testing": )" + (testing ? "true" : "false") +
                       R"(}, "FeCAEReq": {"FeCabReq": {"PtoVta": "3", "CbteTipo": "1"},
         "FeDetReq": {"DocNro": "30712345678", "ImpTotal": )" +
                       std::to_string(100 + n) + R"(, "Items": [{"IVA": 21, "Importe": 100}]}}})");
}

// The result file the service's answer becomes, echoing `document` under "Request".
std::string result_file(const json::Value& document, const std::string& cae) {
    json::Object detail;
    detail.set("CbteDesde", 7);
    detail.set("CAE", cae.empty() ? json::Value() : json::Value(cae));
    json::Value answer = json::parse(
        R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {"FECAESolicitarResult": {"FeDetResp": {}}}}}}})");
    answer.find("Response")
        ->find("Envelope")
        ->find("Body")
        ->find("FECAESolicitarResponse")
        ->find("FECAESolicitarResult")
        ->find("FeDetResp")
        ->as_object()
        .set("FECAEDetResponse", json::Value(std::move(detail)));
    json::Object whole;
    whole.set("Request", document);
    for (auto& member : answer.as_object()) {
        whole.set(member.first, member.second);
    }
    return json::write_indented(json::Value(std::move(whole)));
}

facturador::ClaimRequest claim_of(const json::Value& document, std::int64_t occurrence,
                                  std::int64_t in_sheet = 0, const std::string& id = "1") {
    facturador::ClaimRequest request;
    request.cuit = "20111111112";
    request.id = id;
    request.document = &document;
    request.print = facturador::fingerprint(document);
    request.occurrence = occurrence;
    request.fresh_above = in_sheet;
    return request;
}

std::vector<std::string> states(const facturador::PgJournal& journal) {
    std::vector<std::string> out;
    for (const auto& e : journal.list("", "", "")) {
        out.push_back(e.id + ":" + e.state + ":" + std::to_string(e.occurrence));
    }
    std::sort(out.begin(), out.end());
    return out;
}

facturador::Origin origin(const std::string& machine, const std::string& folder) {
    return {machine, folder};
}

class PgJournalTest : public test_support::InTempDir {
protected:
    pg_test::Server server_ = pg_test::Server::shared();
    std::string db_ = server_.create_database();
    std::string conninfo_ = server_.conninfo(db_);
};

TEST_F(PgJournalTest, OneHolderPerInvoiceAndOccurrenceAsInTheFolderJournal) {
    auto journal = facturador::PgJournal::open(conninfo_, origin("pc-1", "/carpeta/a"));
    const json::Value a = invoice(1);
    const facturador::Claim first = journal->claim(claim_of(a, 1));
    ASSERT_FALSE(first.taken);
    facturador::Claim again = journal->claim(claim_of(a, 1));
    EXPECT_TRUE(again.taken);
    EXPECT_FALSE(again.taken_issued);
    EXPECT_FALSE(journal->claim(claim_of(a, 2)).taken);
    journal->record_answer(first.entry, {facturador::kStateIssued, "7", "CAE1", "r.json", ""});
    again = journal->claim(claim_of(a, 1));
    EXPECT_TRUE(again.taken);
    EXPECT_TRUE(again.taken_issued);
    // "Emitir todas": a fresh occurrence above every one known and those of the sheet.
    const facturador::Claim fresh = journal->claim(claim_of(a, 0, 5));
    ASSERT_FALSE(fresh.taken);
    // A rejection holds nothing; a request that never left gives its claim back.
    const json::Value b = invoice(2);
    const facturador::Claim rejected = journal->claim(claim_of(b, 1, 0, "2"));
    journal->record_answer(rejected.entry,
                           {facturador::kStateRejected, "", "", "b.json", "10016: fecha"});
    const facturador::Claim b_again = journal->claim(claim_of(b, 1, 0, "2"));
    ASSERT_FALSE(b_again.taken);
    journal->forget(b_again.entry);
    const facturador::Claim b_third = journal->claim(claim_of(b, 1, 0, "2"));
    ASSERT_FALSE(b_third.taken);
    journal->record_unknown(b_third.entry, "sin respuesta completa");

    EXPECT_EQ(states(*journal),
              (std::vector<std::string>{"1:emitida:1", "1:enviando:2", "1:enviando:6",
                                        "2:enviando:1", "2:rechazada:1"}));
    const auto held = journal->lookup({facturador::fingerprint(a), facturador::fingerprint(b),
                                       facturador::fingerprint(invoice(3))});
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held.at(facturador::fingerprint(a)).held,
              (std::map<std::int64_t, bool>{{1, true}, {2, false}, {6, false}}));
    EXPECT_EQ(held.at(facturador::fingerprint(b)).held, (std::map<std::int64_t, bool>{{1, false}}));

    // Every entry says where it was sent from, and the reasons stay.
    for (const auto& e : journal->list("", "", "")) {
        EXPECT_EQ(e.machine, "pc-1");
        EXPECT_EQ(e.folder, "/carpeta/a");
        EXPECT_EQ(e.receiver, "30712345678");
        EXPECT_EQ(e.point_of_sale, "3");
    }
    // The unknown outcome is settled as in the folder journal; the next claim gets it.
    const facturador::JournalEntry settled = journal->resolve("2", "", false, "", "");
    EXPECT_EQ(settled.state, facturador::kStateNotIssued);
    EXPECT_NE(settled.reason.find("antes: sin respuesta completa"), std::string::npos);
    EXPECT_FALSE(journal->claim(claim_of(b, 1, 0, "2")).taken);
    EXPECT_THROW(journal->resolve("9", "", true, "1", "2"), common::Error);
    // A testing invoice is recorded as such.
    const json::Value t = invoice(1, "20111111112", true);
    const facturador::Claim testing = journal->claim(claim_of(t, 1));
    ASSERT_FALSE(testing.taken);
    for (const auto& e : journal->list("", "", "")) {
        EXPECT_EQ(e.environment, e.rowid == testing.entry ? "pruebas" : "produccion");
    }
}

// Two machines, four connections each, claiming the same invoices at once: each
// (invoice, occurrence) has exactly one holder, and fresh occurrences never collide.
TEST_F(PgJournalTest, ConnectionsRacingForTheSameInvoicesGetEachOnce) {
    constexpr int kWorkers = 8;
    constexpr int kInvoices = 40;
    std::vector<json::Value> documents;
    for (int n = 0; n < kInvoices; ++n) {
        documents.push_back(invoice(n));
    }
    std::vector<std::unique_ptr<facturador::PgJournal>> journals;
    for (int w = 0; w < kWorkers; ++w) {
        journals.push_back(facturador::PgJournal::open(
            conninfo_, origin(w % 2 == 0 ? "pc-1" : "pc-2", "/c/" + std::to_string(w))));
    }
    std::atomic<int> won{0}, fresh{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            while (!go) {
                std::this_thread::yield();
            }
            for (int n = 0; n < kInvoices; ++n) {
                won += !journals[w]->claim(claim_of(documents[n], 1)).taken;
                if (n % 10 == 0) {
                    fresh += !journals[w]->claim(claim_of(documents[n], 0, 1)).taken;
                }
            }
        });
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(won, kInvoices);
    EXPECT_EQ(fresh, kWorkers * kInvoices / 10);
    std::set<std::string> seen;
    for (const auto& e : journals[0]->list("", "", "")) {
        EXPECT_TRUE(seen.insert(e.fingerprint + "#" + std::to_string(e.occurrence)).second)
            << e.fingerprint << " " << e.occurrence;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kInvoices + kWorkers * kInvoices / 10));
}

// The database refuses a second holder itself, whatever a program asks.
TEST_F(PgJournalTest, TheUniqueIndexRefusesASecondHolderWrittenBehindTheProgramsBack) {
    auto journal = facturador::PgJournal::open(conninfo_, origin("pc-1", "/a"));
    const json::Value a = invoice(1);
    ASSERT_FALSE(journal->claim(claim_of(a, 1)).taken);
    const std::string print = facturador::fingerprint(a);
    EXPECT_THROW(server_.query(db_, "INSERT INTO emisiones (enviada, cuit, id, receptor, tipo, "
                                    "punto_venta, total, estado, huella, ocurrencia, maquina, "
                                    "carpeta, ambiente) VALUES ('x','c','1','r','1','3','1',"
                                    "'emitida','" +
                                        print + "', 1, 'm', 'f', 'produccion')"),
                 std::runtime_error);
}

TEST_F(PgJournalTest, SchemaMadeOnceByOpensRacingAndANewerOneRefused) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            try {
                facturador::PgJournal::open(conninfo_, origin("pc", "/x"));
            } catch (const std::exception& e) {
                ++failures;
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(server_.query(db_, "SELECT version FROM quenfa_version"), "1");
    EXPECT_EQ(server_.query(db_, "SELECT count(*) FROM quenfa_version"), "1");

    server_.query(db_, "UPDATE quenfa_version SET version = 99");
    try {
        facturador::PgJournal::open(conninfo_, origin("pc", "/x"));
        FAIL() << "a newer layout was used";
    } catch (const common::Error& e) {
        EXPECT_NE(std::string(e.what()).find("versión más nueva de Quenfa"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(server_.query(db_, "SELECT version FROM quenfa_version"), "99");
}

// A run waits for a series another run holds, naming the holder, and can give up; the server
// releases the lock when the holder's connection goes.
TEST_F(PgJournalTest, ASeriesHeldElsewhereIsWaitedForAndItsHolderNamed) {
    auto first = facturador::PgJournal::open(conninfo_, origin("pc-norte", "/estudio/nov"));
    auto second = facturador::PgJournal::open(conninfo_, origin("pc-sur", "/estudio/dic"));
    const facturador::Series series{"20111111112", "3", "1"};
    const facturador::Series other{"20111111112", "3", "6"};

    auto held = first->hold_series(series, {});
    ASSERT_NE(held, nullptr);
    // Another series is free at once.
    std::vector<std::string> told;
    auto other_hold = second->hold_series(other, [&](const std::string& h) {
        told.push_back(h);
        return false;
    });
    EXPECT_NE(other_hold, nullptr);
    EXPECT_TRUE(told.empty());
    // The held one: the waiter is told who holds it, and stops when asked to.
    int polls = 0;
    auto refused = second->hold_series(series, [&](const std::string& h) {
        told.push_back(h);
        return ++polls < 3;
    });
    EXPECT_EQ(refused, nullptr);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0], "pc-norte, /estudio/nov");
    EXPECT_EQ(facturador::series_wait_text(series, told[0]),
              "Esperando: otra emisión (pc-norte, /estudio/nov) está enviando la serie "
              "20111111112/3/1");

    // Released by the holder: the waiter gets it while it waits.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto hold = second->hold_series(series, [](const std::string&) { return true; });
        got = hold != nullptr;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(got);
    held.reset();
    waiter.join();
    EXPECT_TRUE(got);

    // A holder whose connection dies loses the lock with it.
    other_hold.reset();
    auto third = facturador::PgJournal::open(conninfo_, origin("pc-este", "/e"));
    auto dying = third->hold_series(other, {});
    ASSERT_NE(dying, nullptr);
    auto blocked = second->hold_series(other, [](const std::string&) { return false; });
    EXPECT_EQ(blocked, nullptr);
    server_.query(db_, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                       "application_name = 'quenfa' AND pid IN (SELECT pid FROM sesiones WHERE "
                       "maquina = 'pc-este')");
    int waits = 0;
    auto after = second->hold_series(other, [&](const std::string&) { return ++waits < 40; });
    EXPECT_NE(after, nullptr);
    dying.reset(); // nothing to release on a dead connection, and no failure
}

// The server goes away: a claim or an outcome that cannot be committed is a Spanish error
// (the run stops before its next request), and the next run completes what was in flight.
TEST_F(PgJournalTest, ServerStoppedMidRunStopsTheClaimsAndTheNextRunCompletesTheInFlight) {
    pg_test::Server own = pg_test::Server::start_private();
    const std::string db = own.create_database();
    const std::string conninfo = own.conninfo(db);
    const facturador::Origin here = facturador::current_origin();
    auto journal = facturador::PgJournal::open_for_run(conninfo, here);
    const json::Value a = invoice(1), b = invoice(2);
    const facturador::Claim claimed = journal->claim(claim_of(a, 1));
    ASSERT_FALSE(claimed.taken);
    // The answer arrives and its file is written while the server is down.
    own.halt();
    write_text("resultado/20111111112/1-30712345678-1-3-7-.json", result_file(a, "74000000000001"));
    for (const std::function<void()>& step : std::vector<std::function<void()>>{
             [&] {
                 journal->record_answer(claimed.entry, {facturador::kStateIssued, "7",
                                                        "74000000000001", "r.json", ""});
             },
             [&] { journal->claim(claim_of(b, 1, 0, "2")); },
             [&] { journal->check_in_place(); },
         }) {
        try {
            step();
            ADD_FAILURE() << "a step went on without the server";
        } catch (const common::Error& e) {
            EXPECT_NE(std::string(e.what()).find("registro de emisiones compartido"),
                      std::string::npos)
                << e.what();
        }
    }
    own.resume();
    auto next = facturador::PgJournal::open_for_run(conninfo, here);
    EXPECT_EQ(states(*next), (std::vector<std::string>{"1:emitida:1"}));
    EXPECT_EQ(next->list("", "", "")[0].cae, "74000000000001");
    EXPECT_TRUE(next->claim(claim_of(a, 1)).taken_issued);
    EXPECT_FALSE(next->claim(claim_of(b, 1, 0, "2")).taken);
}

TEST_F(PgJournalTest, APasswordIsNeverShownNorTakenFromTheAddress) {
    // Written into the address: refused before connecting, without echoing it.
    const std::string secret = "Sup3r-Secreta";
    const std::string with_password =
        "postgresql://con_clave:" + secret + "@/" + db_ + "?host=/nonexistent";
    try {
        facturador::PgJournal::open(with_password);
        FAIL() << "an address with a password was used";
    } catch (const common::Error& e) {
        EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("~/.pgpass"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(facturador::conninfo_has_password("host=x password=" + secret));
    EXPECT_FALSE(facturador::conninfo_has_password(conninfo_));

    // A wrong password from PGPASSWORD: the server's refusal, never the password.
    server_.query(db_, "GRANT ALL ON SCHEMA public TO con_clave");
    const char* saved = std::getenv("PGPASSWORD");
    ASSERT_EQ(saved, nullptr);
    ::setenv("PGPASSWORD", secret.c_str(), 1);
    try {
        facturador::PgJournal::open(server_.conninfo(db_, "con_clave"));
        ADD_FAILURE() << "a wrong password was accepted";
    } catch (const common::Error& e) {
        EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No se pudo conectar"), std::string::npos) << e.what();
    }
    // The right one works, and nothing written by the program holds it.
    ::setenv("PGPASSWORD", pg_test::kTestPassword, 1);
    try {
        auto journal = facturador::PgJournal::open_for_run(server_.conninfo(db_, "con_clave"));
        const json::Value a = invoice(1);
        EXPECT_FALSE(journal->claim(claim_of(a, 1)).taken);
        EXPECT_EQ(journal->name().find(pg_test::kTestPassword), std::string::npos);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    ::unsetenv("PGPASSWORD");
    // From a password file, as a firm sets it up (~/.pgpass; PGPASSFILE names it here).
    write_text("pgpass", std::string("*:*:*:con_clave:") + pg_test::kTestPassword + "\n");
    fs::permissions("pgpass", fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("PGPASSFILE", (fs::current_path() / "pgpass").c_str(), 1);
    try {
        auto journal = facturador::PgJournal::open(server_.conninfo(db_, "con_clave"));
        EXPECT_EQ(journal->list("", "", "").size(), 1u);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    ::unsetenv("PGPASSFILE");
    fs::remove("pgpass");
    for (const auto& file : fs::recursive_directory_iterator(".")) {
        if (file.is_regular_file()) {
            EXPECT_EQ(read_text(file.path()).find(pg_test::kTestPassword), std::string::npos)
                << file.path();
        }
    }
}

// The first run of a folder on the shared journal takes in its own journal and its result
// files, once; a copy of the folder adds no second holder of the same issued invoices.
TEST_F(PgJournalTest, TakeInOfAFolderJournalAndItsResultFilesOnceAcrossCopies) {
    fs::create_directory("nov");
    fs::current_path("nov");
    const json::Value a = invoice(1), b = invoice(2), c = invoice(3), d = invoice(4);
    {
        auto folder_journal = facturador::Journal::open_for_run();
        // a issued (its result file too), b unknown, c rejected; d only in a result file.
        auto ea = folder_journal->record_sending("20111111112", "1", a);
        folder_journal->record_answer(ea, facturador::kStateIssued, "7", "74000000000001",
                                      "resultado/20111111112/1-x-1-3-7-.json");
        folder_journal->record_sending("20111111112", "2", b);
        auto ec = folder_journal->record_sending("20111111112", "3", c);
        folder_journal->record_answer(ec, facturador::kStateRejected, "", "", "");
    }
    write_text("resultado/20111111112/1-x-1-3-7-.json", result_file(a, "74000000000001"));
    write_text("resultado/20111111112/4-x-1-3-8-.json", result_file(d, "74000000000004"));
    fs::current_path("..");
    fs::copy("nov", "copia", fs::copy_options::recursive);

    fs::current_path("nov");
    auto journal = facturador::PgJournal::open_for_run(conninfo_);
    EXPECT_EQ(states(*journal), (std::vector<std::string>{"1:emitida:1", "2:enviando:1",
                                                          "3:rechazada:1", "4:emitida:1"}));
    for (const auto& e : journal->list("", "", "")) {
        EXPECT_EQ(e.folder, fs::current_path().string());
    }
    // Again: nothing new.
    EXPECT_EQ(journal->take_in_folder("."), 0u);
    auto again = facturador::PgJournal::open_for_run(conninfo_);
    EXPECT_EQ(again->list("", "", "").size(), 4u);

    // The copy: its issued invoices are the same ones (same CAE); its unknown and its rejection
    // are its own history.
    fs::current_path("../copia");
    auto copy = facturador::PgJournal::open_for_run(conninfo_);
    EXPECT_EQ(states(*copy),
              (std::vector<std::string>{"1:emitida:1", "2:enviando:1", "2:enviando:2",
                                        "3:rechazada:1", "3:rechazada:1", "4:emitida:1"}));
    EXPECT_TRUE(copy->claim(claim_of(a, 1)).taken_issued);
    EXPECT_TRUE(copy->claim(claim_of(d, 1, 0, "4")).taken_issued);
}

} // namespace
