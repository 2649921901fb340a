#pragma once

#include "common/json.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace facturador {

// The journal of every emission in a working folder.
inline constexpr const char* kJournalFile = "emisiones.sqlite";

// The states of an entry, as stored. Only "enviando" and "emitida" hold an invoice: a claim
// finds it taken. The others are history.
inline constexpr const char* kStateSending = "enviando"; // sent, no usable answer (yet)
inline constexpr const char* kStateIssued = "emitida";
inline constexpr const char* kStateRejected = "rechazada";
// An answer with HTTP status 500 or more and no CAE: the service did not decide.
inline constexpr const char* kStateUnavailable = "fallida (servicio no disponible)";
// An unknown outcome the user checked at the provider and found not issued.
inline constexpr const char* kStateNotIssued = "no emitida";

// The environment of an entry, as stored: from the request's `Auth.testing`. Entries recorded
// before the journal kept it have "" (unknown).
inline constexpr const char* kEnvironmentProduction = "produccion";
inline constexpr const char* kEnvironmentTesting = "pruebas";

// The same invoice gives the same fingerprint in every run and on every machine: SHA-256 (hex)
// of the document in a canonical compact form without `Auth` (keys in code-point order,
// numbers in one form: 21, 21.0 and 2.1e1 all write "21"), preceded by the represented CUIT
// and the testing flag of `Auth`, which tell two invoices apart as much as their contents do.
// The members the program itself adds to a stored result after the answer (`Subtotal` of each
// item and `Subsubtotal` of the detail, by the subtotal rewriter) are left out, so a result
// file gives the same print before and after that rewrite.
std::string fingerprint(const common::json::Value& document);

// Where a run is, as every entry records it.
struct Origin {
    std::string machine; // host name
    std::string folder;  // the working folder, absolute
};
// This machine and the current working folder.
Origin current_origin();

// One entry, as `quenfa-cli emitidas` shows it.
struct JournalEntry {
    std::int64_t rowid = 0;
    std::string sent_at;  // "2026-12-16 09:41:07" UTC, when the request was about to go out
    std::string cuit;     // represented CUIT
    std::string id;       // sheet ID
    std::string receiver; // DocNro
    std::string type;     // CbteTipo
    std::string point_of_sale;
    std::string total; // ImpTotal as written in the request
    std::string number;
    std::string cae;
    std::string result_file;
    std::string state;
    std::string fingerprint;
    std::int64_t occurrence = 0; // which of the identical invoices (1, 2...); 0 for history
    std::string reason;          // why it was rejected or failed, or how it was settled
    std::string environment;     // kEnvironmentProduction, kEnvironmentTesting or "" (unknown)
    // Where it was sent from ("" in entries written before the journal kept it).
    std::string machine;
    std::string folder;
};

// What the journal holds for one fingerprint: occurrence -> true when issued, false when sent
// without a usable answer (in flight or unknown).
struct Previous {
    std::map<std::int64_t, bool> held;
};

// How the guard sees invoice number `occurrence` (1-based, in sheet order) among the identical
// invoices of one print.
enum class Earlier { New, Issued, Unknown };
Earlier earlier_state(const std::unordered_map<std::string, Previous>& held,
                      const std::string& print, std::int64_t occurrence);

// "2026-12-16 09:41:07": the journal's form of a time, in UTC.
std::string utc_text(std::time_t t);

// Of the unknown outcomes `found` (oldest first) of sheet ID `id`, the one `quenfa-cli
// emitidas --resolver` settles: the oldest. Throws common::Error when there is none, or when
// they belong to several CUITs or to both environments (settling a testing invoice for a
// production one would make the guard send a fiscal invoice twice or never).
const JournalEntry& entry_to_settle(const std::vector<JournalEntry>& found, const std::string& id,
                                    const std::string& cuit, const std::string& environment);

// The reason a settled entry keeps: when and that the user settled it, and what it said before.
std::string settled_reason(const JournalEntry& entry);

// What a run asks before sending one invoice: hold (print, occurrence) for it. Occurrence 0
// asks for a fresh one, above every occurrence the journal has for the print and above
// `fresh_above` (the number of invoices of that print in the sheet, which hold 1..n).
struct ClaimRequest {
    std::string cuit; // represented CUIT
    std::string id;   // sheet ID
    const common::json::Value* document = nullptr;
    std::string print; // fingerprint(*document)
    std::int64_t occurrence = 0;
    std::int64_t fresh_above = 0;
};

struct Claim {
    bool taken = false;        // another entry holds it: nothing was written, do not send
    bool taken_issued = false; // that entry is "emitida" (else "enviando")
    std::int64_t entry = 0;    // the new entry, "enviando", when not taken
};

// The answer of a claimed invoice.
struct Outcome {
    std::string state; // kStateIssued, kStateRejected or kStateUnavailable
    std::string number;
    std::string cae;
    std::string result_file;
    std::string reason;
};

// What `entry` (an unknown outcome) becomes when the user settles it: issued with `number` and
// `cae`, or not issued, keeping its result file if it names one, with its settled reason.
Outcome settled_outcome(const JournalEntry& entry, bool issued, const std::string& number,
                        const std::string& cae);

// `entry` as it stands once `outcome` (its settled_outcome) is stored.
JournalEntry settled_entry(JournalEntry entry, const Outcome& outcome);

// A numbering series: the service numbers the invoices of one represented CUIT, one point of
// sale and one invoice type one after another, on their own. Two requests of one series must
// never be in flight at once, and within a series invoices go in sheet order.
struct Series {
    std::string cuit;          // represented CUIT
    std::string point_of_sale; // PtoVta as written in the request
    std::string type;          // CbteTipo as written in the request
    bool operator==(const Series&) const = default;
    bool operator<(const Series& other) const {
        return std::tie(cuit, point_of_sale, type) <
               std::tie(other.cuit, other.point_of_sale, other.type);
    }
};

// Held while a run sends in one series; released when destroyed.
class SeriesHold {
public:
    virtual ~SeriesHold() = default;
};

// Told, while a run waits for a series another run holds, who holds it ("{machine}, {folder}");
// returns false to give up waiting (the user stopped the run).
using SeriesWait = std::function<bool(const std::string& holder)>;

// What a run needs from a journal, whatever keeps it (this SQLite file; a shared database
// later). Claims are atomic: of two claims of one (print, occurrence), by two runs, two
// processes or two threads, exactly one gets it while an entry holds it as issued or in
// flight. Every failure throws common::Error with a Spanish text. A run with several workers
// calls it from all of them at once: every member must be safe for that.
class ClaimJournal {
public:
    virtual ~ClaimJournal() = default;
    // The occurrences each fingerprint holds (only those that hold any). One read for all.
    virtual std::unordered_map<std::string, Previous>
    lookup(const std::vector<std::string>& fingerprints) const = 0;
    // Just before the request goes out (one durable commit).
    virtual Claim claim(const ClaimRequest& request) = 0;
    // The answer of a claimed entry (one durable commit).
    virtual void record_answer(std::int64_t entry, const Outcome& outcome) = 0;
    // The request went out and no usable answer came: the entry stays "enviando" with why.
    virtual void record_unknown(std::int64_t entry, const std::string& reason) = 0;
    // The request never left: the entry goes and the claim with it.
    virtual void forget(std::int64_t entry) = 0;
    // Throws common::Error when the journal is no longer where the run opened it (removed or
    // replaced): nothing more may be sent.
    virtual void check_in_place() const = 0;
    // Holds `series` for this run until the hold is destroyed, waiting (and calling `wait`
    // now and then) while another run holds it; nullptr when `wait` gave up. A journal that
    // only one run at a time can use (the folder lock keeps others out) has nothing to hold.
    virtual std::unique_ptr<SeriesHold> hold_series(const Series& series, const SeriesWait& wait) {
        (void)series;
        (void)wait;
        return std::make_unique<SeriesHold>();
    }
};

// The emission journal: an SQLite file in WAL mode with durable commits, owner-only. Claims
// are BEGIN IMMEDIATE transactions (writers queue on a busy timeout instead of failing) and
// the database itself refuses a second holder of one (print, occurrence) with a partial
// UNIQUE index. Every failure throws common::Error with a Spanish text naming the file. The
// workers of a run share its one connection, one call at a time.
class Journal : public ClaimJournal {
public:
    // Opens (creating when missing) the journal at `path` for a run. A journal that is not a
    // SQLite database or is damaged is refused with what to do. Older journals are brought to
    // the current layout. Until the journal holds an environment's mark that its result files
    // (`resultado/`, `pruebas/resultado/`) were taken in, they are taken in (idempotently, the
    // mark in the same transaction as the last row), so a folder used before the journal
    // existed, or whose journal was lost or cut short, is protected too. Entries left
    // "enviando" whose result file holds the answer become what the answer says.
    static std::unique_ptr<Journal> open_for_run(const std::filesystem::path& path = kJournalFile);
    // The user's journal (`path` in the user's data folder), which keeps every folder of the
    // user on this machine, each entry with its folder: opens it, creating the missing folders
    // owner-only (0700) and the file 0600, without taking any folder in.
    static std::unique_ptr<Journal> open_user(const std::filesystem::path& path);
    // As open_user() for a run in the current folder: the first time the folder uses the
    // user's journal (a mark per folder), takes in its own emisiones.sqlite and its result
    // files (take_in_folder); then completes the folder's entries left "enviando" whose result
    // file holds the answer.
    static std::unique_ptr<Journal> open_user_for_run(const std::filesystem::path& path);
    // Opens an existing journal to settle entries (no take-in); nullptr when missing.
    static std::unique_ptr<Journal>
    open_for_update(const std::filesystem::path& path = kJournalFile);
    // Opens an existing journal read-only (works while a run writes); nullptr when missing.
    // A journal without its tables reads as empty.
    static std::unique_ptr<Journal>
    open_read_only(const std::filesystem::path& path = kJournalFile);
    ~Journal() override;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    std::unordered_map<std::string, Previous>
    lookup(const std::vector<std::string>& fingerprints) const override;
    Claim claim(const ClaimRequest& request) override;
    void record_answer(std::int64_t entry, const Outcome& outcome) override;
    void record_unknown(std::int64_t entry, const std::string& reason) override;
    void forget(std::int64_t entry) override;
    void check_in_place() const override;
    // The user's journal, which two folders' runs can use at once, holds a series with a lock
    // file beside it (`series/`, flock: the system releases it when the process ends) that
    // names its holder, polled every quarter second while another run holds it. A folder's
    // own journal has nothing to hold (the folder lock keeps other runs out).
    std::unique_ptr<SeriesHold> hold_series(const Series& series, const SeriesWait& wait) override;

    // Records "enviando" for `document` with a fresh occurrence, without asking (tests and
    // tools that stage a journal); returns the entry.
    std::int64_t record_sending(const std::string& cuit, const std::string& id,
                                const common::json::Value& document);
    void record_answer(std::int64_t entry, const std::string& state, const std::string& number,
                       const std::string& cae, const std::string& result_file) {
        record_answer(entry, Outcome{state, number, cae, result_file, {}});
    }

    // Entries for the listing: unknown outcomes first, then by time; the filters are
    // inclusive dates "AAAA-MM-DD" compared with the day of `sent_at` and an environment
    // (kEnvironmentProduction or kEnvironmentTesting), empty means none. A journal of a layout
    // before environments (read-only) lists its entries with an empty one.
    std::vector<JournalEntry> list(const std::string& cuit, const std::string& from,
                                   const std::string& to,
                                   const std::string& environment = "") const;

    // Takes `folder`'s emisiones.sqlite (when it has one) and its result files into the user's
    // journal under `folder` (result files stay relative to it), all in one transaction with
    // the folder's mark; entries and files already taken in are skipped, so it can be
    // repeated. Returns how many entries were added.
    std::size_t take_in_folder(const std::filesystem::path& folder);

    // Settles the unknown outcome (an entry "enviando") of sheet ID `id` (and CUIT `cuit`, and
    // environment `environment`, when not empty): issued with `number` and `cae`, or not
    // issued (its claim is released, so the next run sends it again). Returns the entry
    // settled; throws common::Error when no such entry is found, or when they belong to more
    // than one CUIT or environment (which one is meant must be said).
    JournalEntry resolve(const std::string& id, const std::string& cuit, bool issued,
                         const std::string& number, const std::string& cae,
                         const std::string& environment = "");

private:
    struct Impl;
    explicit Journal(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace facturador
