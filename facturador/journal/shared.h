#pragma once

// What the two journal back ends (SQLite, PostgreSQL) share: how a request document becomes
// the columns of an entry and a row an entry, how a result file is read, how an unknown outcome
// is settled, and the take-in of a working folder's own journal and result files into a journal
// that keeps many folders. Only the back ends use it.

#include "common/json.h"
#include "facturador/journal/journal.h"
#include "facturador/result_files.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace facturador::journal_shared {

// A folder's mark, in a journal that keeps many folders, that the folder's own journal and
// result files were taken in.
inline constexpr const char* kMarkFolderTakenIn = "resultados_incorporados";

// A text member along `path`, "" when missing; numbers as their compact text.
std::string member_text(const common::json::Value& document,
                        std::initializer_list<const char*> path);

// The environment a request was sent to, from its `Auth.testing`; "" when it does not say.
std::string environment_of(const common::json::Value& document);

// The columns of an entry a request document gives: CUIT, receiver, type, point of sale,
// total and environment (no print: callers have it).
JournalEntry describe(const common::json::Value& document);

// A result file that echoes its request, read without following links or blocking.
struct ResultFile {
    ServiceAnswer answer;
    const common::json::Value* request = nullptr;
    std::string print;
};
// nullopt when the file cannot be read or does not echo its request.
std::optional<ResultFile> read_result(const std::filesystem::path& path);

// The regular ".json" files whose names start with `prefix` in `folder`, by name.
std::vector<std::string> result_names(const std::filesystem::path& folder,
                                      const std::string& prefix);

// Every result file of the working folder `base`, as the relative name a run gives it
// ("resultado/{CUIT}/{file}", "pruebas/resultado/{CUIT}/{file}").
std::vector<std::string> all_result_files(const std::filesystem::path& base);

// The environment of an entry of a folder journal that does not record it: a testing run
// keeps its files under "pruebas/", and its request file there has the entry's print.
std::string environment_from_files(const JournalEntry& e, const std::filesystem::path& base);

// What the entries of one print hold, as a take-in of result files keeps it while it adds
// entries: read once per print, however many of its files are taken in.
struct PrintHolders {
    std::set<std::int64_t> held; // occurrences an entry holds (issued or sending)
    std::set<std::string> caes;  // the CAEs its entries keep
    bool sending = false;        // an entry of it is sending (a result file may complete it)
    std::int64_t free_from = 1;  // no occurrence below it is free (held only grows)
};

// What a journal offers the take-in of a working folder, inside the take-in's transaction.
// Entries name their folder (absolute) and keep result files relative to it.
class FolderTakeIn {
public:
    virtual ~FolderTakeIn() = default;
    // This machine, for entries of a folder journal that do not say where they were sent from.
    virtual const std::string& machine() const = 0;
    // The entry `e` of a folder journal is here already: one of `e.folder` with the same
    // print, state, time and ID.
    virtual bool entry_known(const JournalEntry& e) const = 0;
    // An entry of `print` holds the CAE `cae` (the same invoice, from another folder).
    virtual bool issued_known(const std::string& print, const std::string& cae) const = 0;
    // An entry of `folder` (any, in a folder's own journal) names the result file `file`.
    virtual bool file_known(const std::string& folder, const std::string& file) const = 0;
    // The result files the entries of `folder` name (a folder's own journal: every entry's,
    // wherever the folder was). One indexed query.
    virtual std::unordered_set<std::string> files_named(const std::string& folder) const = 0;
    // What the entries of each of `prints` hold; a print no entry has is left out.
    virtual std::unordered_map<std::string, PrintHolders>
    holders_of(const std::vector<std::string>& prints) const = 0;
    // The state of the entry holding (print, occurrence), nullopt when none.
    virtual std::optional<EntryState> holder_state(const std::string& print,
                                                   std::int64_t occurrence) const = 0;
    // The lowest occurrence of `print` that no entry holds.
    virtual std::int64_t lowest_free(const std::string& print) const = 0;
    // Adds `e` as it is (its machine and folder included).
    virtual void insert(const JournalEntry& e) = 0;
    // The entry here of `e`'s sending: of `e.folder` (any, in a folder's own journal), with the
    // same print, time and ID; one "enviando" before any other. Its number and state, nullopt
    // when there is none.
    virtual std::optional<std::pair<std::int64_t, EntryState>>
    same_sending(const JournalEntry& e) const = 0;
    // Stores `outcome` in entry `entry`.
    virtual void store_outcome(std::int64_t entry, const Outcome& outcome) = 0;
    // Completes `folder`'s entry "enviando" of the result's print (entry `only` when not 0)
    // with what the result file `file` says. True when one was completed.
    virtual bool settle_sending_from(const ResultFile& result, const std::string& folder,
                                     const std::string& file, std::int64_t only) = 0;
    // Runs `body` in one write transaction, committed when it returns (rolled back when it
    // throws).
    virtual void in_write_transaction(const std::function<void()>& body) = 0;
};

// One entry from a row of the columns both journals list in this order: entry number, time,
// CUIT, ID, receiver, type, point of sale, total, number, CAE, result file, state, print,
// occurrence, reason, environment, machine, folder, claimant. `text(i)` and `number(i)` read
// column i. Whether the entry is in flight is read here, the same for every back end.
template <typename Text, typename Number>
JournalEntry entry_from_columns(const Text& text, const Number& number) {
    JournalEntry e;
    e.rowid = number(0);
    e.sent_at = text(1);
    e.cuit = text(2);
    e.id = text(3);
    e.receiver = text(4);
    e.type = text(5);
    e.point_of_sale = text(6);
    e.total = text(7);
    e.number = text(8);
    e.cae = text(9);
    e.result_file = text(10);
    const std::string state = text(11);
    e.state = entry_state(state);
    if (e.state == EntryState::Other) {
        e.other_state = state;
    }
    e.fingerprint = text(12);
    e.occurrence = number(13);
    e.reason = text(14);
    e.environment = text(15);
    e.machine = text(16);
    e.folder = text(17);
    e.claimant = text(18);
    e.in_flight = e.state == EntryState::Sending && claimant_alive(e.claimant, e.machine);
    return e;
}

// What settling an unknown outcome asks of a back end, inside the write transaction its
// resolve() holds.
class SettleTarget {
public:
    virtual ~SettleTarget() = default;
    // Where this program runs (the default origin of a settlement).
    virtual const Origin& here() const = 0;
    // The entries of sheet ID `settlement.id` (of its CUIT and environment when not empty)
    // that are sending, issued or not issued, oldest first, locked for this transaction where
    // the back end locks rows.
    virtual std::vector<JournalEntry> settle_candidates(const Settlement& settlement) const = 0;
    // The state of the entry holding (print, occurrence), nullopt when none.
    virtual std::optional<EntryState> holder_state(const std::string& print,
                                                   std::int64_t occurrence) const = 0;
    // The lowest occurrence of `print` that no entry holds.
    virtual std::int64_t lowest_free(const std::string& print) const = 0;
    // Stores the state, number, CAE, reason and occurrence of `e` in entry `e.rowid`.
    virtual void store_settled(const JournalEntry& e) = 0;
};

// Journal::resolve(), the same for every back end: the caller holds the write transaction and
// commits it when this returns.
JournalEntry resolve(SettleTarget& target, const Settlement& settlement);

// A working folder to take in: where it is (absolute, as entries record it) and the entries
// of its own journal (none when it has none, or when its journal is `journal`, the one taking
// it in). Throws common::Error when the folder does not exist.
struct FolderToTakeIn {
    std::filesystem::path base;
    std::string folder;
    std::vector<JournalEntry> own;
};
FolderToTakeIn read_folder(const std::filesystem::path& folder_path,
                           const std::filesystem::path& journal = {});

// The outcome `result` tells of the entry it answers.
Outcome outcome_of(const ResultFile& result, const std::string& file);

// Takes one entry of the folder journal of `base` (recorded under `folder`) into `target`;
// true when added. An entry already there (from an earlier take-in) is skipped.
bool take_in_entry(FolderTakeIn& target, JournalEntry e, const std::filesystem::path& base,
                   const std::string& folder);

// The result file `result` is a copy of an issued invoice an entry of its print already holds
// (the same CAE): taking it in again would hold a second occurrence, and an identical later
// invoice would never be sent.
bool copy_of_issued(const PrintHolders& holders, const ResultFile& result);

// The result files of the working folder `base` (as all_result_files() names them) that no
// entry of `folder` names: a listing of the results folders and one query.
std::vector<std::string> unnamed_results(const FolderTakeIn& target,
                                         const std::filesystem::path& base,
                                         const std::string& folder);

// Takes the result files `files` (relative to `base`, none named by an entry of `folder`) into
// `target`, in their order; returns how many entries were added. A file that cannot be read
// or does not echo its request, or a copy of an issued invoice, is skipped; an entry left
// "enviando" for it is completed instead. What entries hold is read once per print (files in
// batches, one query per batch), so the take-in grows with the files, not with their square.
// `progress` hears how far it went. The caller holds the transaction.
std::size_t take_in_results(FolderTakeIn& target, const std::filesystem::path& base,
                            const std::string& folder, const std::vector<std::string>& files,
                            const TakeInProgress& progress = {});

// A run's take-in: the result files of `base` that no entry of `folder` names, in one write
// transaction of `target`. When every file is named, nothing is written: a listing and one
// query. Returns how many entries were added.
std::size_t take_in_new_results(FolderTakeIn& target, const std::filesystem::path& base,
                                const std::string& folder, const TakeInProgress& progress = {});

// The whole take-in of the working folder `base` (recorded under `folder`): the entries of its
// own journal `own`, then its result files no entry names. Returns how many entries were
// added. The caller holds the transaction and writes the folder's mark in it.
std::size_t take_in_folder(FolderTakeIn& target, const std::vector<JournalEntry>& own,
                           const std::filesystem::path& base, const std::string& folder,
                           const TakeInProgress& progress = {});

} // namespace facturador::journal_shared
