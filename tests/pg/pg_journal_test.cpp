// The shared journal on a real PostgreSQL server (the ctest fixture `postgresql`).
#include "common/error.h"
#include "common/json.h"
#include "facturador/journal/pg_journal.h"
#include "tests/pg/pg_server.h"
#include "tests/support/journal_documents.h"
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
using journal_documents::claim_of;
using journal_documents::invoice;
using journal_documents::result_file;
using journal_documents::sorted_states;
using test_support::read_text;
using test_support::write_text;

facturador::Origin origin(const std::string& machine, const std::string& folder) {
    return {machine, folder};
}

class PgJournalTest : public test_support::InTempDir {
protected:
    pg_test::Server server_ = pg_test::Server::shared();
    std::string db_ = server_.create_database();
    std::string conninfo_ = server_.conninfo(db_);
};

// The database refuses a second holder itself, whatever a program asks.
TEST_F(PgJournalTest, TheUniqueIndexRefusesASecondHolderWrittenBehindTheProgramsBack) {
    auto journal = facturador::pg_journal::open(conninfo_, origin("pc-1", "/a"));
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
                facturador::pg_journal::open(conninfo_, origin("pc", "/x"));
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
    EXPECT_EQ(server_.query(db_, "SELECT version FROM quenfa_version"), "2");
    EXPECT_EQ(server_.query(db_, "SELECT count(*) FROM quenfa_version"), "1");

    server_.query(db_, "UPDATE quenfa_version SET version = 99");
    try {
        facturador::pg_journal::open(conninfo_, origin("pc", "/x"));
        FAIL() << "a newer layout was used";
    } catch (const common::Error& e) {
        EXPECT_NE(std::string(e.what()).find("versión más nueva de Quenfa"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(server_.query(db_, "SELECT version FROM quenfa_version"), "99");
}

// A shared journal of the first layout (before claims recorded their process) is brought to the
// current one at its next opening with every entry kept: an entry it left sending says nothing
// of its run, so it is an unknown outcome, listed and settled as before.
TEST_F(PgJournalTest, AJournalOfTheFirstLayoutKeepsItsEntriesAndItsUnknownsStaySettleable) {
    const facturador::Origin here = facturador::current_origin();
    // Made by this version, then taken back to layout 1: the same table without `proceso`.
    facturador::pg_journal::open(conninfo_, here);
    server_.query(db_, "ALTER TABLE emisiones DROP COLUMN proceso");
    server_.query(db_, "UPDATE quenfa_version SET version = 1");
    struct OldEntry {
        const char* id;
        const char* state;
        const char* print;
        const char* cae;
    };
    for (const OldEntry& e :
         {OldEntry{"1", "enviando", "x", ""}, OldEntry{"2", "emitida", "y", "74000000000002"}}) {
        server_.query(db_, std::string("INSERT INTO emisiones (enviada, cuit, id, receptor, tipo, "
                                       "punto_venta, total, estado, huella, ocurrencia, cae, "
                                       "maquina, carpeta, ambiente) VALUES ('2026-01-01 "
                                       "00:00:00', '20111111112', '") +
                               e.id + "', 'r', '1', '3', '1', '" + e.state + "', '" + e.print +
                               "', 1, '" + e.cae + "', '" + here.machine + "', '" + here.folder +
                               "', 'produccion')");
    }

    auto journal = facturador::pg_journal::open(conninfo_, here);
    EXPECT_EQ(server_.query(db_, "SELECT version FROM quenfa_version"), "2");
    std::vector<std::string> listed;
    for (const auto& e : journal->list({})) {
        listed.push_back(e.id + ":" + facturador::state_text(e) + ":" + e.cae + ":" +
                         (e.in_flight ? "en curso" : "-") + ":" + e.claimant);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"1:enviando::-:", "2:emitida:74000000000002:-:"}));
    EXPECT_EQ(journal->resolve({.id = "1"}).state, facturador::EntryState::NotIssued);
}

// A run waiting for a series gets it as soon as its holder lets it go, and the server
// releases the lock of a holder whose connection dies.
TEST_F(PgJournalTest, ASeriesIsFreedByItsHolderOrWithItsConnection) {
    auto first = facturador::pg_journal::open(conninfo_, origin("pc-norte", "/estudio/nov"));
    auto second = facturador::pg_journal::open(conninfo_, origin("pc-sur", "/estudio/dic"));
    const facturador::Series series{"20111111112", "3", "1"};
    const facturador::Series other{"20111111112", "3", "6"};

    // Released by the holder: the waiter gets it while it waits.
    auto held = first->hold_series(series, {});
    ASSERT_NE(held, nullptr);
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
    auto third = facturador::pg_journal::open(conninfo_, origin("pc-este", "/e"));
    auto dying = third->hold_series(other, {});
    ASSERT_NE(dying, nullptr);
    std::vector<std::string> told;
    auto blocked = second->hold_series(other, [&](const std::string& holder) {
        told.push_back(holder);
        return false;
    });
    EXPECT_EQ(blocked, nullptr);
    EXPECT_EQ(told, std::vector<std::string>{"pc-este, /e"});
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
    auto journal = facturador::pg_journal::open_for_run(conninfo, here);
    const json::Value a = invoice(1), b = invoice(2);
    const facturador::Claim claimed = journal->claim(claim_of(a, 1));
    ASSERT_FALSE(claimed.taken);
    // The answer arrives and its file is written while the server is down.
    own.halt();
    write_text("resultado/20111111112/1-30712345678-1-3-7-.json", result_file(a, "74000000000001"));
    for (const std::function<void()>& step : std::vector<std::function<void()>>{
             [&] {
                 journal->record_answer(claimed.entry, {facturador::EntryState::Issued, "7",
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
    auto next = facturador::pg_journal::open_for_run(conninfo, here);
    EXPECT_EQ(sorted_states(*next), (std::vector<std::string>{"1:emitida:1"}));
    EXPECT_EQ(next->list({})[0].cae, "74000000000001");
    EXPECT_TRUE(next->claim(claim_of(a, 1)).taken_issued);
    EXPECT_FALSE(next->claim(claim_of(b, 1, 0, "2")).taken);
}

TEST_F(PgJournalTest, APasswordIsNeverShownNorTakenFromTheAddress) {
    // Written into the address: refused before connecting, without echoing it.
    const std::string secret = "Sup3r-Secreta";
    const std::string with_password =
        "postgresql://con_clave:" + secret + "@/" + db_ + "?host=/nonexistent";
    try {
        facturador::pg_journal::open(with_password);
        FAIL() << "an address with a password was used";
    } catch (const common::Error& e) {
        EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("~/.pgpass"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(facturador::pg_journal::conninfo_has_password("host=x password=" + secret));
    EXPECT_FALSE(facturador::pg_journal::conninfo_has_password(conninfo_));

    // A wrong password from PGPASSWORD: the server's refusal, never the password.
    server_.query(db_, "GRANT ALL ON SCHEMA public TO con_clave");
    const char* saved = std::getenv("PGPASSWORD");
    ASSERT_EQ(saved, nullptr);
    ::setenv("PGPASSWORD", secret.c_str(), 1);
    try {
        facturador::pg_journal::open(server_.conninfo(db_, "con_clave"));
        ADD_FAILURE() << "a wrong password was accepted";
    } catch (const common::Error& e) {
        EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No se pudo conectar"), std::string::npos) << e.what();
    }
    // The right one works, and nothing written by the program holds it.
    ::setenv("PGPASSWORD", pg_test::kTestPassword, 1);
    try {
        auto journal = facturador::pg_journal::open_for_run(server_.conninfo(db_, "con_clave"));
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
        auto journal = facturador::pg_journal::open(server_.conninfo(db_, "con_clave"));
        EXPECT_EQ(journal->list({}).size(), 1u);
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

} // namespace
