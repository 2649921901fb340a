// The rules every back end of the record keeps (claims, lookups, listing, settling, completing
// and taking in), run over the working folder's SQLite journal, the user's SQLite journal and
// the shared journal on a real PostgreSQL server (the ctest fixture `postgresql`), each opened
// as the program opens it (facturador::open_journal). A back end that drifts from the others
// fails here under its own name.
#include "common/error.h"
#include "common/json.h"
#include "facturador/journal/journal.h"
#include "facturador/journal/sqlite_journal.h"
#include "tests/pg/pg_server.h"
#include "tests/support/journal_documents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace {

namespace json = common::json;
namespace fs = std::filesystem;
using journal_documents::claim_of;
using journal_documents::in_testing;
using journal_documents::invoice;
using journal_documents::result_file;
using journal_documents::sorted_states;
using test_support::write_text;

// The working folder's own emisiones.sqlite (REGISTRO_EMISIONES=carpeta).
struct FolderJournal {
    static constexpr const char* kName = "SqliteFolder";
    facturador::JournalPlace place() const {
        return facturador::journal_place(std::string(facturador::kJournalPlaceFolder));
    }
    // Where the folder's runs may go instead.
    facturador::JournalPlace other_place() const {
        return facturador::journal_place(std::string(facturador::kJournalPlaceUser));
    }
};

// The user's journal in the test's own data folder (REGISTRO_EMISIONES=usuario).
struct UserJournal {
    static constexpr const char* kName = "SqliteUser";
    facturador::JournalPlace place() const {
        return facturador::journal_place(std::string(facturador::kJournalPlaceUser));
    }
    facturador::JournalPlace other_place() const {
        return facturador::journal_place(std::string(facturador::kJournalPlaceFolder));
    }
};

// A database of its own on the test server (REGISTRO_EMISIONES=postgresql://...).
struct SharedJournal {
    static constexpr const char* kName = "PostgreSql";
    pg_test::Server server = pg_test::Server::shared();
    std::string database = server.create_database();
    facturador::JournalPlace place() const {
        return facturador::journal_place(server.conninfo(database));
    }
    facturador::JournalPlace other_place() const {
        return facturador::journal_place(std::string(facturador::kJournalPlaceFolder));
    }
};

struct BackEndName {
    template <typename BackEnd> static std::string GetName(int) { return BackEnd::kName; }
};

template <typename BackEnd> class JournalContract : public test_support::InTempDir {
protected:
    std::unique_ptr<facturador::Journal> open(facturador::JournalUse use) {
        std::unique_ptr<facturador::Journal> journal =
            facturador::open_journal(back_end_.place(), use);
        EXPECT_NE(journal, nullptr);
        return journal;
    }

    BackEnd back_end_;
};

using EveryBackEnd = ::testing::Types<FolderJournal, UserJournal, SharedJournal>;
TYPED_TEST_SUITE(JournalContract, EveryBackEnd, BackEndName);

// The back ends that keep many folders, each entry with its folder.
template <typename BackEnd> class ManyFoldersContract : public JournalContract<BackEnd> {};

using ManyFolderBackEnds = ::testing::Types<UserJournal, SharedJournal>;
TYPED_TEST_SUITE(ManyFoldersContract, ManyFolderBackEnds, BackEndName);

constexpr auto kRun = facturador::JournalUse::Run;

// "{id}:{state}:{environment}" of `entries`, in their order.
std::vector<std::string> environments(const std::vector<facturador::JournalEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.id + ":" + facturador::state_text(e) + ":" + e.environment);
    }
    return out;
}

facturador::Earlier state_of(const facturador::Journal& journal, const json::Value& document,
                             std::int64_t occurrence = 1) {
    const std::string print = facturador::fingerprint(document);
    return facturador::earlier_state(journal.lookup({print}), print, occurrence);
}

TYPED_TEST(JournalContract, OneHolderPerInvoiceAndOccurrenceWhoeverAsks) {
    auto journal = this->open(kRun);
    const json::Value a = invoice(1);
    const facturador::Claim first = journal->claim(claim_of(a, 1));
    ASSERT_FALSE(first.taken);
    // In flight: a second claim finds it taken, and says so.
    facturador::Claim again = journal->claim(claim_of(a, 1));
    EXPECT_TRUE(again.taken);
    EXPECT_FALSE(again.taken_issued);
    // Another identical invoice of the sheet is another occurrence.
    EXPECT_FALSE(journal->claim(claim_of(a, 2)).taken);
    journal->record_answer(first.entry,
                           {facturador::EntryState::Issued, "7", "CAE1", "r.json", ""});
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
                           {facturador::EntryState::Rejected, "", "", "b.json", "10016: fecha"});
    const facturador::Claim b_again = journal->claim(claim_of(b, 1, 0, "2"));
    ASSERT_FALSE(b_again.taken);
    journal->forget(b_again.entry);
    const facturador::Claim b_third = journal->claim(claim_of(b, 1, 0, "2"));
    ASSERT_FALSE(b_third.taken);
    journal->record_unknown(b_third.entry, "sin respuesta completa");

    EXPECT_EQ(sorted_states(*journal),
              (std::vector<std::string>{"1:emitida:1", "1:enviando:2", "1:enviando:6",
                                        "2:enviando:1", "2:rechazada:1"}));
    const auto held = journal->lookup({facturador::fingerprint(a), facturador::fingerprint(b),
                                       facturador::fingerprint(invoice(3))});
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held.at(facturador::fingerprint(a)).held,
              (std::map<std::int64_t, bool>{{1, true}, {2, false}, {6, false}}));
    EXPECT_EQ(held.at(facturador::fingerprint(b)).held, (std::map<std::int64_t, bool>{{1, false}}));

    // Every entry says where it was sent from and what was sent, and the reasons stay.
    const facturador::Origin here = facturador::current_origin();
    for (const auto& e : journal->list({})) {
        EXPECT_EQ(e.machine, here.machine);
        EXPECT_EQ(e.folder, here.folder);
        EXPECT_EQ(e.cuit, "20111111112");
        EXPECT_EQ(e.receiver, "30712345678");
        EXPECT_EQ(e.point_of_sale, "3");
        EXPECT_EQ(e.type, "1");
        EXPECT_EQ(e.fingerprint, facturador::fingerprint(e.id == "1" ? a : b));
        if (e.rowid == rejected.entry) {
            EXPECT_EQ(e.reason + "|" + e.result_file, "10016: fecha|b.json");
        }
        if (e.rowid == b_third.entry) {
            EXPECT_EQ(e.reason, "sin respuesta completa");
        }
    }
    // The unknown outcome is settled; the next claim gets it.
    const facturador::JournalEntry settled = journal->resolve({.id = "2"});
    EXPECT_EQ(settled.state, facturador::EntryState::NotIssued);
    EXPECT_EQ(settled.rowid, b_third.entry);
    EXPECT_NE(settled.reason.find("antes: sin respuesta completa"), std::string::npos);
    EXPECT_FALSE(journal->claim(claim_of(b, 1, 0, "2")).taken);
    EXPECT_THROW(journal->resolve({.id = "9", .issued = true, .number = "1", .cae = "2"}),
                 common::Error);
    // A testing invoice is recorded as such, and is another invoice than the production one.
    const json::Value t = in_testing(invoice(1));
    const facturador::Claim testing = journal->claim(claim_of(t, 1));
    ASSERT_FALSE(testing.taken);
    for (const auto& e : journal->list({})) {
        EXPECT_EQ(e.environment, e.rowid == testing.entry ? "pruebas" : "produccion");
    }
}

// Several connections (runs, processes, machines) claiming the same invoices at once: each
// (invoice, occurrence) has exactly one holder, and fresh occurrences never collide.
TYPED_TEST(JournalContract, ConnectionsRacingForTheSameInvoicesGetEachOnce) {
    constexpr int kWorkers = 8;
    constexpr int kInvoices = 40;
    std::vector<json::Value> documents;
    for (int n = 0; n < kInvoices; ++n) {
        documents.push_back(invoice(n));
    }
    std::vector<std::unique_ptr<facturador::Journal>> journals;
    for (int w = 0; w < kWorkers; ++w) {
        journals.push_back(this->open(kRun));
    }
    std::atomic<int> won{0}, lost{0}, fresh{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            while (!go) {
                std::this_thread::yield();
            }
            for (int n = 0; n < kInvoices; ++n) {
                (journals[w]->claim(claim_of(documents[n], 1)).taken ? lost : won)++;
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
    EXPECT_EQ(lost, (kWorkers - 1) * kInvoices);
    EXPECT_EQ(fresh, kWorkers * kInvoices / 10);
    std::set<std::string> seen;
    for (const auto& e : journals[0]->list({})) {
        EXPECT_TRUE(seen.insert(e.fingerprint + "#" + std::to_string(e.occurrence)).second)
            << e.fingerprint << " " << e.occurrence;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kInvoices + kWorkers * kInvoices / 10));
}

TYPED_TEST(JournalContract, TheListingShowsUnknownOutcomesFirstThenByTimeAndFilters) {
    auto journal = this->open(kRun);
    const json::Value a = invoice(1), b = invoice(2), c = invoice(3, "27333333334");
    const json::Value t = in_testing(invoice(4));
    const facturador::Claim issued = journal->claim(claim_of(a, 1, 0, "1"));
    const facturador::Claim unknown = journal->claim(claim_of(b, 1, 0, "2"));
    facturador::ClaimRequest other_cuit = claim_of(c, 1, 0, "3");
    other_cuit.cuit = "27333333334";
    const facturador::Claim rejected = journal->claim(other_cuit);
    const facturador::Claim testing = journal->claim(claim_of(t, 1, 0, "4"));
    journal->record_answer(issued.entry, facturador::EntryState::Issued, "7", "C", "a.json");
    journal->record_answer(rejected.entry, facturador::EntryState::Rejected, "", "", "c.json");
    journal->record_unknown(unknown.entry, "corte");

    const std::vector<facturador::JournalEntry> all = journal->list({});
    EXPECT_EQ(environments(all),
              (std::vector<std::string>{"2:enviando:produccion", "4:enviando:pruebas",
                                        "1:emitida:produccion", "3:rechazada:produccion"}));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].rowid, testing.entry);
    const std::string day = all[0].sent_at.substr(0, 10);
    EXPECT_EQ(all[0].sent_at.size(), 19u) << all[0].sent_at;

    struct Case {
        facturador::EntryFilter filter;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {{.cuit = "27333333334"}, {"3:rechazada:produccion"}},
        {{.environment = facturador::kEnvironmentTesting}, {"4:enviando:pruebas"}},
        {{.environment = facturador::kEnvironmentProduction},
         {"2:enviando:produccion", "1:emitida:produccion", "3:rechazada:produccion"}},
        {{.cuit = "20111111112", .environment = facturador::kEnvironmentProduction},
         {"2:enviando:produccion", "1:emitida:produccion"}},
        {{.from = day, .to = day}, environments(all)},
        {{.to = "2000-01-01"}, {}},
        {{.from = "2999-01-01"}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(environments(journal->list(c.filter)), c.listed)
            << c.filter.cuit << "|" << c.filter.from << "|" << c.filter.to << "|"
            << c.filter.environment;
    }
    // A reader sees the same.
    journal.reset();
    auto reader = this->open(facturador::JournalUse::Read);
    EXPECT_EQ(environments(reader->list({})), environments(all));
    EXPECT_EQ(state_of(*reader, a), facturador::Earlier::Issued);
    EXPECT_EQ(state_of(*reader, b), facturador::Earlier::Unknown);
    EXPECT_EQ(state_of(*reader, c), facturador::Earlier::New);
}

// `emitidas --resolver`: the oldest unknown outcome of an ID is settled; several CUITs or both
// environments must be told apart first; only unknown outcomes are settled.
TYPED_TEST(JournalContract, SettlingAnUnknownOutcome) {
    const json::Value a = invoice(1), b = invoice(2), c = invoice(3, "27333333334");
    const json::Value t = in_testing(invoice(4));
    facturador::Claim first, second;
    {
        auto journal = this->open(kRun);
        // Each sent without a usable answer (a run still open would have them in flight).
        auto unanswered = [&](const facturador::ClaimRequest& request) {
            const facturador::Claim claim = journal->claim(request);
            journal->record_unknown(claim.entry, "sin respuesta");
            return claim;
        };
        first = journal->claim(claim_of(a, 1, 0, "1"));
        second = unanswered(claim_of(a, 2, 0, "1"));
        journal->record_unknown(first.entry, "corte");
        facturador::ClaimRequest other_cuit = claim_of(c, 1, 0, "2");
        other_cuit.cuit = "27333333334";
        unanswered(other_cuit);
        unanswered(claim_of(b, 1, 0, "2"));
        unanswered(claim_of(t, 1, 0, "3"));
        unanswered(claim_of(invoice(5), 1, 0, "3"));
        const facturador::Claim issued = journal->claim(claim_of(invoice(6), 1, 0, "4"));
        journal->record_answer(issued.entry, facturador::EntryState::Issued, "9", "C9", "d.json");
    }
    auto journal = this->open(facturador::JournalUse::Settle);
    // The oldest of ID 1, issued: it holds the invoice as issued from now on.
    const facturador::JournalEntry settled =
        journal->resolve({.id = "1", .issued = true, .number = "17", .cae = "74000000000017"});
    EXPECT_EQ(settled.rowid, first.entry);
    EXPECT_EQ(settled.state, facturador::EntryState::Issued);
    EXPECT_EQ(settled.number + "|" + settled.cae, "17|74000000000017");
    EXPECT_NE(settled.reason.find("resuelta por el usuario"), std::string::npos);
    EXPECT_NE(settled.reason.find("antes: corte"), std::string::npos);
    EXPECT_EQ(state_of(*journal, a, 1), facturador::Earlier::Issued);
    EXPECT_EQ(state_of(*journal, a, 2), facturador::Earlier::Unknown);
    // The next one of ID 1, not issued: its claim is released.
    EXPECT_EQ(journal->resolve({.id = "1"}).rowid, second.entry);
    EXPECT_EQ(state_of(*journal, a, 2), facturador::Earlier::New);
    EXPECT_THROW(journal->resolve({.id = "1"}), common::Error);
    // Two CUITs, then two environments: which one must be said.
    EXPECT_THROW(journal->resolve({.id = "2"}), common::Error);
    EXPECT_EQ(journal->resolve({.id = "2", .cuit = "27333333334"}).cuit, "27333333334");
    EXPECT_EQ(journal->resolve({.id = "2"}).cuit, "20111111112");
    EXPECT_THROW(journal->resolve({.id = "3"}), common::Error);
    EXPECT_EQ(
        journal->resolve({.id = "3", .environment = facturador::kEnvironmentTesting}).environment,
        "pruebas");
    EXPECT_EQ(journal->resolve({.id = "3", .environment = facturador::kEnvironmentProduction})
                  .environment,
              "produccion");
    // An issued invoice is no unknown outcome.
    EXPECT_THROW(journal->resolve({.id = "4"}), common::Error);
    // What was stored is what the listing shows.
    for (const auto& e : journal->list({})) {
        if (e.rowid == first.entry) {
            EXPECT_EQ(facturador::state_text(e) + "|" + e.number + "|" + e.cae,
                      "emitida|17|74000000000017");
            EXPECT_EQ(e.reason, settled.reason);
        } else if (e.id != "4") {
            EXPECT_EQ(e.state, facturador::EntryState::NotIssued) << e.id;
        }
    }
}

// IDs restart in every sheet: an ID is settled in the folder it is settled from (a copy of a
// folder keeps the entries of the folder it was copied from, under that folder), another
// folder's only when named, and a refusal names where the ID's entries were sent from.
TYPED_TEST(JournalContract, SettlingTakesTheCurrentFoldersEntryUnlessAnotherIsNamed) {
    const fs::path top = fs::current_path();
    fs::create_directory("nov");
    fs::current_path("nov");
    const facturador::Origin november = facturador::current_origin();
    const json::Value a = invoice(1), b = invoice(2);
    facturador::Claim older, newer;
    {
        auto journal = this->open(kRun);
        older = journal->claim(claim_of(a, 1, 0, "1"));
        journal->record_unknown(older.entry, "corte");
    }
    fs::current_path(top);
    fs::copy("nov", "copia", fs::copy_options::recursive);
    fs::current_path("copia");
    const facturador::Origin copy = facturador::current_origin();
    {
        auto journal = this->open(kRun);
        newer = journal->claim(claim_of(b, 1, 0, "1"));
        journal->record_unknown(newer.entry, "corte");
    }
    auto journal = this->open(facturador::JournalUse::Settle);
    // A folder where the ID was never sent: refused, naming both folders.
    try {
        journal->resolve({.id = "1", .origin = {.machine = "", .folder = (top / "otra").string()}});
        ADD_FAILURE() << "settled an entry of another folder";
    } catch (const common::Error& e) {
        const std::string said = e.what();
        EXPECT_NE(said.find(facturador::origin_text(november.machine, november.folder)),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find(facturador::origin_text(copy.machine, copy.folder)), std::string::npos)
            << said;
        EXPECT_NE(said.find("--carpeta"), std::string::npos) << said;
    }
    // By default, this folder's entry, though the other one is older.
    const facturador::JournalEntry here = journal->resolve({.id = "1"});
    EXPECT_EQ(here.folder + "|" + here.machine, copy.folder + "|" + copy.machine);
    EXPECT_EQ(state_of(*journal, b), facturador::Earlier::New);
    EXPECT_EQ(state_of(*journal, a), facturador::Earlier::Unknown);
    // The other folder's when named (its machine too: both are this one).
    const facturador::JournalEntry there = journal->resolve(
        {.id = "1", .issued = true, .number = "3", .cae = "74000000000003", .origin = november});
    EXPECT_EQ(there.folder, november.folder);
    EXPECT_EQ(state_of(*journal, a), facturador::Earlier::Issued);
    // Another machine's folder of that name has none.
    EXPECT_THROW(journal->resolve({.id = "1", .origin = {.machine = "otra-maquina", .folder = ""}}),
                 common::Error);
}

// A settlement can be corrected: the reason keeps what each settlement said, an entry settled
// issued holds its invoice (another occurrence when a run sent it again in between), one
// settled not issued holds nothing; the same settlement again, and a malformed number or CAE,
// change nothing.
TYPED_TEST(JournalContract, ASettledEntryCanBeCorrectedKeepingItsHistory) {
    const json::Value a = invoice(1);
    facturador::Claim first;
    {
        auto journal = this->open(kRun);
        first = journal->claim(claim_of(a, 1, 0, "1"));
        journal->record_unknown(first.entry, "corte");
    }
    auto journal = this->open(facturador::JournalUse::Settle);
    const facturador::Settlement issued{
        .id = "1", .issued = true, .number = "17", .cae = "74000000000017"};
    ASSERT_EQ(journal->resolve(issued).rowid, first.entry);
    EXPECT_EQ(state_of(*journal, a), facturador::Earlier::Issued);
    EXPECT_THROW(journal->resolve(issued), common::Error);

    const facturador::JournalEntry not_issued = journal->resolve({.id = "1"});
    EXPECT_EQ(not_issued.rowid, first.entry);
    EXPECT_EQ(not_issued.state, facturador::EntryState::NotIssued);
    EXPECT_EQ(not_issued.reason.rfind("resuelta por el usuario el ", 0), 0u) << not_issued.reason;
    EXPECT_NE(
        not_issued.reason.find(
            "; antes: emitida con número 17 y CAE 74000000000017, resuelta por el usuario el "),
        std::string::npos)
        << not_issued.reason;
    EXPECT_NE(not_issued.reason.find("; antes: corte"), std::string::npos) << not_issued.reason;
    EXPECT_EQ(state_of(*journal, a), facturador::Earlier::New);
    journal.reset();

    // The next run sends it again, and it is issued.
    {
        auto run = this->open(kRun);
        const facturador::Claim again = run->claim(claim_of(a, 1, 0, "1"));
        ASSERT_FALSE(again.taken);
        run->record_answer(again.entry, facturador::EntryState::Issued, "18", "74000000000018",
                           "r.json");
    }
    journal = this->open(facturador::JournalUse::Settle);
    // The user finds the first one was issued after all: both hold, each its own occurrence.
    const facturador::JournalEntry corrected = journal->resolve(issued);
    EXPECT_EQ(corrected.rowid, first.entry);
    EXPECT_EQ(corrected.occurrence, 2);
    EXPECT_NE(corrected.reason.find("; antes: no emitida, resuelta por el usuario el "),
              std::string::npos)
        << corrected.reason;
    EXPECT_NE(corrected.reason.find("; antes: corte"), std::string::npos) << corrected.reason;
    EXPECT_EQ(state_of(*journal, a, 1), facturador::Earlier::Issued);
    EXPECT_EQ(state_of(*journal, a, 2), facturador::Earlier::Issued);
    // A malformed number or CAE is refused before anything is looked up.
    for (const auto& [number, cae] :
         std::vector<std::pair<std::string, std::string>>{{"abc", "74000000000017"},
                                                          {"-5", "74000000000017"},
                                                          {"123456789", "74000000000017"},
                                                          {"0", "74000000000017"},
                                                          {"17", "7400000000001"},
                                                          {"17", "74000000000017\n"}}) {
        EXPECT_THROW(journal->resolve({.id = "1", .issued = true, .number = number, .cae = cae}),
                     common::Error)
            << number << " " << cae;
    }
    for (const auto& e : journal->list({})) {
        if (e.rowid == first.entry) {
            EXPECT_EQ(facturador::state_text(e) + "|" + e.number + "|" + e.cae + "|" + e.reason,
                      "emitida|17|74000000000017|" + corrected.reason);
        }
    }
}

// A claim records its process until the answer or the unknown outcome is recorded: while that
// process lives, its entry is in flight, listed so, and never settled (whatever the user found
// at the provider, the run may still record the answer or die leaving it unknown); an entry
// whose process has ended is an unknown outcome to settle as any other.
TYPED_TEST(JournalContract, AnEntryInFlightIsNeverSettledAndOneWhoseRunEndedIs) {
    const facturador::JournalPlace place = this->back_end_.place();
    // A run in another process claims invoice 3 and ends without its answer.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 1;
        try {
            const json::Value c = invoice(3);
            code =
                facturador::open_journal(place, kRun)->claim(claim_of(c, 1, 0, "3")).taken ? 2 : 0;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const json::Value a = invoice(1), b = invoice(2);
    auto journal = this->open(kRun);
    const facturador::Claim sending = journal->claim(claim_of(a, 1, 0, "1"));
    const facturador::Claim unknown = journal->claim(claim_of(b, 1, 0, "2"));
    journal->record_unknown(unknown.entry, "corte");
    std::map<std::string, std::string> seen;
    for (const auto& e : journal->list({})) {
        seen[e.id] = std::string(e.in_flight ? "en curso" : "no") + "|" +
                     (e.claimant == facturador::current_claimant() ? "este proceso"
                      : e.claimant.empty()                         ? "ninguno"
                                                                   : "otro");
    }
    EXPECT_EQ(seen, (std::map<std::string, std::string>{
                        {"1", "en curso|este proceso"}, {"2", "no|ninguno"}, {"3", "no|otro"}}));

    auto settle = this->open(facturador::JournalUse::Settle);
    for (const bool issued : {false, true}) {
        try {
            settle->resolve({.id = "1", .issued = issued, .number = "9", .cae = "74000000000009"});
            ADD_FAILURE() << "an entry in flight was settled";
        } catch (const common::Error& e) {
            EXPECT_NE(std::string(e.what()).find(
                          "está en curso: una emisión que sigue abierta la está enviando"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(state_of(*journal, a), facturador::Earlier::Unknown);
    EXPECT_EQ(settle->resolve({.id = "2"}).rowid, unknown.entry);
    EXPECT_EQ(settle->resolve({.id = "3"}).state, facturador::EntryState::NotIssued);

    // Answered, it is no longer in flight.
    journal->record_answer(sending.entry, facturador::EntryState::Issued, "9", "74000000000009",
                           "r.json");
    for (const auto& e : journal->list({})) {
        EXPECT_FALSE(e.in_flight) << e.id;
        EXPECT_EQ(e.claimant, "") << e.id;
    }
}

// A copy of a result file (another name, the same CAE) is the same invoice: every back end
// takes it in once, so an identical later invoice is still sent.
TYPED_TEST(JournalContract, ACopiedResultFileIsNoSecondIssuedInvoice) {
    const json::Value a = invoice(1);
    write_text("resultado/20111111112/1-30712345678-1-3-7-.json", result_file(a, "74000000000001"));
    write_text("resultado/20111111112/1-30712345678-1-3-7- (copia).json",
               result_file(a, "74000000000001"));
    auto journal = this->open(kRun);
    EXPECT_EQ(sorted_states(*journal), (std::vector<std::string>{"1:emitida:1"}));
    EXPECT_EQ(state_of(*journal, a, 1), facturador::Earlier::Issued);
    EXPECT_EQ(state_of(*journal, a, 2), facturador::Earlier::New);
}

// What a run does for invoice `n` of the sheet (ID n): claims it, writes the service's answer
// (CAE `cae`, or a rejection) to its result file and records it there. Returns the file.
std::string issue(facturador::Journal& journal, int n, const std::string& cae) {
    const json::Value document = invoice(n);
    const std::string id = std::to_string(n);
    const facturador::Claim claim = journal.claim(claim_of(document, 1, 0, id));
    EXPECT_FALSE(claim.taken) << n;
    const std::string file = "resultado/20111111112/" + id + "-30712345678-1-3-" + id +
                             (cae.empty() ? "-Error" : "-") + ".json";
    write_text(file, result_file(document, cae));
    journal.record_answer(claim.entry, {cae.empty() ? facturador::EntryState::Rejected
                                                    : facturador::EntryState::Issued,
                                        cae.empty() ? "" : id, cae, file, ""});
    return file;
}

std::string cae_of(int n) {
    const std::string digits = std::to_string(n);
    return "7400000000" + std::string(4 - digits.size(), '0') + digits;
}

// The folder's runs go to this place, then to another (REGISTRO_EMISIONES changed), then back:
// every run takes in the result files no entry of the folder names, so what the other place
// issued meanwhile is issued here too, each invoice once (a copy of a result file adds
// nothing), and nothing is sent twice.
TYPED_TEST(JournalContract, BackFromAnotherPlaceWhatItIssuedIsTakenInAtTheNextRun) {
    {
        auto here = this->open(kRun);
        for (int n = 1; n <= 5; ++n) {
            issue(*here, n, cae_of(n));
        }
    }
    {
        const facturador::JournalPlace other_place = this->back_end_.other_place();
        if (this->back_end_.place().kind == facturador::JournalPlace::Kind::Shared) {
            // Leaving the shared record: a run refuses until the folder is taken in.
            EXPECT_THROW(facturador::open_journal(other_place, kRun), common::Error);
            facturador::open_journal(other_place, facturador::JournalUse::TakeIn)
                ->take_in_folder(std::filesystem::current_path());
        }
        auto other = facturador::open_journal(other_place, kRun);
        ASSERT_NE(other, nullptr);
        for (int n = 1; n <= 5; ++n) {
            EXPECT_EQ(state_of(*other, invoice(n)), facturador::Earlier::Issued) << n;
        }
        for (int n = 6; n <= 12; ++n) {
            issue(*other, n, n == 12 ? "" : cae_of(n));
        }
    }
    const std::string copy = "resultado/20111111112/6-30712345678-1-3-6- (copia).json";
    write_text(copy, result_file(invoice(6), cae_of(6)));

    auto back = this->open(kRun);
    std::vector<std::string> expected;
    for (int n = 1; n <= 12; ++n) {
        EXPECT_EQ(state_of(*back, invoice(n)),
                  n == 12 ? facturador::Earlier::New : facturador::Earlier::Issued)
            << n;
        EXPECT_EQ(state_of(*back, invoice(n), 2), facturador::Earlier::New) << n;
        expected.push_back(std::to_string(n) + (n == 12 ? ":rechazada:1" : ":emitida:1"));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_states(*back), expected);
    for (const auto& e : back->list({})) {
        if (e.id == "9") {
            EXPECT_EQ(e.cae + "|" + e.environment + "|" + e.result_file,
                      cae_of(9) + "|produccion|resultado/20111111112/9-30712345678-1-3-9-.json");
        }
    }
    // A claim of an invoice the other place issued finds it issued; the next run adds nothing.
    EXPECT_TRUE(back->claim(claim_of(invoice(9), 1, 0, "9")).taken_issued);
    back.reset();
    EXPECT_EQ(this->open(kRun)->list({}).size(), 12u);
}

// A run stopped after an answer's result file was written and before the journal heard of it
// left the entry sending: the next run completes it from the result file of the entry's own
// environment; an entry without an answer stays unknown, even beside a result of its ID in the
// other environment.
TYPED_TEST(JournalContract, AnEntryLeftSendingWhoseResultHoldsTheAnswerIsCompleted) {
    const json::Value a = invoice(1), b = invoice(2);
    const json::Value testing = in_testing(invoice(1));
    {
        auto journal = this->open(kRun);
        journal->claim(claim_of(a, 1, 0, "1"));
        journal->claim(claim_of(b, 1, 0, "2"));
        journal->claim(claim_of(testing, 1, 0, "1"));
    }
    const std::string file = "resultado/20111111112/2-30712345678-1-3-7-.json";
    const std::string testing_file = "pruebas/resultado/20111111112/1-30712345678-1-3-8-.json";
    write_text(file, result_file(b, "74000000000001"));
    write_text(testing_file, result_file(testing, "74000000000002"));
    auto journal = this->open(kRun);
    const auto entries = journal->list({});
    EXPECT_EQ(environments(entries),
              (std::vector<std::string>{"1:enviando:produccion", "2:emitida:produccion",
                                        "1:emitida:pruebas"}));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].cae + ":" + entries[1].result_file, "74000000000001:" + file);
    EXPECT_EQ(entries[2].cae + ":" + entries[2].result_file, "74000000000002:" + testing_file);
    EXPECT_EQ(journal->list({.environment = facturador::kEnvironmentTesting})[0].result_file,
              testing_file);
    EXPECT_TRUE(journal->claim(claim_of(b, 1)).taken_issued);
    EXPECT_TRUE(journal->claim(claim_of(testing, 1)).taken_issued);
    EXPECT_EQ(state_of(*journal, a), facturador::Earlier::Unknown);
}

// REGISTRO_EMISIONES moved the record: what the SQLite places a run does not use hold for its
// folder (the user's journal when it uses the folder's or the shared one, the folder's own when
// it uses the user's or the shared one) holds in the one it uses, at every run: unknown outcomes
// and invoices issued without a result file, never another folder's. An outcome known in either
// place wins over an unknown one in the other, and nothing is taken in twice.
TYPED_TEST(JournalContract, WhatTheOtherSqlitePlacesHoldForTheFolderHoldsHere) {
    using Kind = facturador::JournalPlace::Kind;
    const Kind kind = this->back_end_.place().kind;
    const fs::path user_file = facturador::user_journal_path();
    // In each other place, by ID: two unknown outcomes and one invoice settled as issued.
    struct Other {
        Kind kind;
        int first_id;
    };
    std::vector<Other> others;
    if (kind != Kind::Folder) {
        others.push_back({Kind::Folder, 4});
    }
    if (kind != Kind::User) {
        others.push_back({Kind::User, 1});
        // Another folder's entry in the user's journal stays that folder's.
        fs::create_directory("otra");
        fs::current_path("otra");
        facturador::sqlite_journal::open_user(user_file)->record_sending("20111111112", "9",
                                                                         invoice(9));
        fs::current_path("..");
    }
    std::map<int, json::Value> invoices;
    std::vector<std::string> expected;
    for (const Other& other : others) {
        auto journal = other.kind == Kind::Folder
                           ? facturador::sqlite_journal::open_for_run()
                           : facturador::sqlite_journal::open_user(user_file);
        for (int id = other.first_id; id < other.first_id + 3; ++id) {
            invoices.emplace(id, invoice(id));
            const std::int64_t e =
                journal->record_sending("20111111112", std::to_string(id), invoices.at(id));
            if (id == other.first_id + 2) {
                journal->record_answer(e, facturador::EntryState::Issued, "7",
                                       "7400000000000" + std::to_string(id), "");
            }
            expected.push_back(std::to_string(id) +
                               (id == other.first_id + 2 ? ":emitida:1" : ":enviando:1"));
        }
    }
    std::sort(expected.begin(), expected.end());

    auto journal = this->open(kRun);
    EXPECT_EQ(sorted_states(*journal), expected);
    for (const auto& [id, document] : invoices) {
        const bool issued = id % 3 == 0;
        EXPECT_EQ(state_of(*journal, document),
                  issued ? facturador::Earlier::Issued : facturador::Earlier::Unknown)
            << id;
        const facturador::Claim again =
            journal->claim(claim_of(document, 1, 0, std::to_string(id)));
        EXPECT_TRUE(again.taken) << id;
        EXPECT_EQ(again.taken_issued, issued) << id;
    }
    EXPECT_EQ(state_of(*journal, invoice(9)), facturador::Earlier::New);
    journal.reset();
    // Every run reads them again, and adds nothing twice.
    journal = this->open(kRun);
    EXPECT_EQ(sorted_states(*journal), expected);
    journal.reset();

    // The first unknown settled here as issued; the second settled in the place that held it as
    // not issued: the next run keeps the first (the other place still says "enviando") and
    // takes the second's settlement.
    const Other& old = others.front();
    const std::string first = std::to_string(old.first_id);
    const std::string second = std::to_string(old.first_id + 1);
    this->open(facturador::JournalUse::Settle)
        ->resolve({.id = first, .issued = true, .number = "8", .cae = "74000000000008"});
    facturador::open_journal(
        facturador::JournalPlace{
            old.kind, old.kind == Kind::User ? user_file : fs::path(facturador::kJournalFile), {}},
        facturador::JournalUse::Settle)
        ->resolve({.id = second});
    journal = this->open(kRun);
    for (std::string& line : expected) {
        if (line == first + ":enviando:1") {
            line = first + ":emitida:1";
        } else if (line == second + ":enviando:1") {
            line = second + ":no emitida:1";
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_states(*journal), expected);
    EXPECT_EQ(state_of(*journal, invoices.at(old.first_id)), facturador::Earlier::Issued);
    EXPECT_EQ(state_of(*journal, invoices.at(old.first_id + 1)), facturador::Earlier::New);
}

// The first run of a folder takes in its own journal and its result files, once; a copy of the
// folder adds no second holder of the same issued invoices; a result file that appears later
// is taken in by the next run, once (taking the folder in again adds nothing); and what one
// folder issued holds in every other, which keeps no journal of its own.
TYPED_TEST(ManyFoldersContract, AFolderIsTakenInOnceAndItsInvoicesHoldInEveryFolder) {
    fs::create_directory("nov");
    fs::create_directory("dic");
    fs::current_path("nov");
    const json::Value a = invoice(1), b = invoice(2), c = invoice(3), d = invoice(4);
    {
        auto folder_journal = facturador::sqlite_journal::open_for_run();
        // a issued (its result file too), b unknown, c rejected; d only in a result file.
        auto ea = folder_journal->record_sending("20111111112", "1", a);
        folder_journal->record_answer(ea, facturador::EntryState::Issued, "7", "74000000000001",
                                      "resultado/20111111112/1-x-1-3-7-.json");
        folder_journal->record_sending("20111111112", "2", b);
        auto ec = folder_journal->record_sending("20111111112", "3", c);
        folder_journal->record_answer(ec, facturador::EntryState::Rejected, "", "", "");
    }
    write_text("resultado/20111111112/1-x-1-3-7-.json", result_file(a, "74000000000001"));
    write_text("resultado/20111111112/4-x-1-3-8-.json", result_file(d, "74000000000004"));
    fs::current_path("..");
    fs::copy("nov", "copia", fs::copy_options::recursive);

    fs::current_path("nov");
    const std::string november = facturador::current_origin().folder;
    auto journal = this->open(kRun);
    EXPECT_EQ(sorted_states(*journal), (std::vector<std::string>{"1:emitida:1", "2:enviando:1",
                                                                 "3:rechazada:1", "4:emitida:1"}));
    for (const auto& e : journal->list({})) {
        EXPECT_EQ(e.folder, november);
    }
    // Again: nothing new.
    EXPECT_EQ(journal->take_in_folder("."), 0u);
    journal.reset();
    journal = this->open(kRun);
    EXPECT_EQ(journal->list({}).size(), 4u);

    // A result file that appears later (another place's run) is taken in by the next run;
    // taking the folder in again adds nothing.
    write_text("resultado/20111111112/5-x-1-3-9-.json", result_file(invoice(5), "74000000000005"));
    journal.reset();
    journal = this->open(kRun);
    EXPECT_EQ(state_of(*journal, invoice(5)), facturador::Earlier::Issued);
    EXPECT_EQ(journal->take_in_folder("."), 0u);
    EXPECT_EQ(journal->take_in_folder(fs::current_path()), 0u);
    EXPECT_EQ(journal->list({}).size(), 5u);
    EXPECT_EQ(state_of(*journal, invoice(5)), facturador::Earlier::Issued);
    journal.reset();

    // The copy: its issued invoices are the same ones (same CAE); its unknown and its
    // rejection are its own history.
    fs::current_path("../copia");
    auto copy = this->open(kRun);
    EXPECT_EQ(
        sorted_states(*copy),
        (std::vector<std::string>{"1:emitida:1", "2:enviando:1", "2:enviando:2", "3:rechazada:1",
                                  "3:rechazada:1", "4:emitida:1", "5:emitida:1"}));
    EXPECT_TRUE(copy->claim(claim_of(a, 1)).taken_issued);
    EXPECT_TRUE(copy->claim(claim_of(d, 1, 0, "4")).taken_issued);
    copy.reset();

    // A folder without a journal of its own sees the others' invoices and makes none.
    fs::current_path("../dic");
    auto december = this->open(kRun);
    EXPECT_EQ(state_of(*december, a), facturador::Earlier::Issued);
    EXPECT_TRUE(december->claim(claim_of(a, 1)).taken);
    EXPECT_FALSE(fs::exists(facturador::kJournalFile));
    // `emitidas --importar` opens the same journal.
    auto importer = this->open(facturador::JournalUse::TakeIn);
    EXPECT_EQ(importer->take_in_folder("../nov"), 0u);
    EXPECT_EQ(importer->list({}).size(), december->list({}).size());
}

// While one folder's run holds a series, another folder's run waits, told who holds it, and
// can give up; other series are free; once released, the series is free.
TYPED_TEST(ManyFoldersContract, ASeriesHeldByOneFolderWaitsTheOtherAndNamesTheHolder) {
    const fs::path top = fs::current_path();
    fs::create_directories(top / "nov");
    fs::create_directories(top / "dic");
    fs::current_path(top / "nov");
    const facturador::Origin november_origin = facturador::current_origin();
    auto november = this->open(kRun);
    fs::current_path(top / "dic");
    auto december = this->open(kRun);
    fs::current_path(top);
    const facturador::Series series{"20111111112", "3", "1"};
    const facturador::Series other{"20111111112", "3", "6"};

    std::unique_ptr<facturador::SeriesHold> held =
        november->hold_series(series, [](const std::string&) { return false; });
    ASSERT_NE(held, nullptr);
    std::vector<std::string> told;
    auto give_up_at_second = [&told](const std::string& holder) {
        told.push_back(holder);
        return told.size() < 2;
    };
    EXPECT_EQ(december->hold_series(series, give_up_at_second), nullptr);
    const std::string holder = november_origin.machine + ", " + november_origin.folder;
    EXPECT_EQ(told, (std::vector<std::string>{holder, holder}));
    EXPECT_EQ(facturador::series_wait_text(series, told[0]),
              "Esperando: otra emisión (" + holder + ") está enviando la serie 20111111112/3/1");
    EXPECT_NE(december->hold_series(other, [](const std::string&) { return false; }), nullptr);

    held.reset();
    told.clear();
    EXPECT_NE(december->hold_series(series, give_up_at_second), nullptr);
    EXPECT_TRUE(told.empty());
}

} // namespace
