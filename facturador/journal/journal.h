#pragma once

// The record of emissions: the one interface every caller uses (the run, the sheet check, the
// listing, settling and taking in), its value types, and open_journal(), which alone picks the
// back end (the SQLite journal of a folder or of the user, the firm's PostgreSQL journal) for
// the place the settings name.

#include "common/json.h"
#include "facturador/journal/place.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace facturador {

// The state of an entry. Only Sending and Issued hold an invoice: a claim finds it taken. The
// others are history.
enum class EntryState {
    Sending,     // sent, no usable answer (yet): an unknown outcome
    Issued,      //
    Rejected,    //
    Unavailable, // an answer with HTTP status 500 or more and no CAE: the service did not decide
    NotIssued,   // an unknown outcome the user checked at the provider and found not issued
    Other,       // a text this program does not write (a newer version's): kept as it is
};

// The text a state is stored and shown as: "enviando", "emitida", "rechazada", "fallida
// (servicio no disponible)", "no emitida"; "" for Other.
std::string_view state_text(EntryState state);
// The state a stored text names; Other for any text state_text() does not give.
EntryState entry_state(std::string_view text);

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

// This process as a claim records it: "{pid} {start} {boot}", its start time (clock ticks
// after boot, from /proc/PID/stat) and the boot's id (/proc/sys/kernel/random/boot_id), which
// tell this process from a later one the system gives the same pid. "" when /proc cannot say.
std::string current_claimant();

// Whether `claimant` (as current_claimant() gave it, recorded on machine `machine`) is a
// process still running on this machine. Another machine's processes cannot be seen from here:
// false for them, as for an empty claimant, a finished process, a pid given to another process
// since, and an earlier boot.
bool claimant_alive(const std::string& claimant, const std::string& machine);

// "2026-12-16 09:41:07": the journal's form of a time, in UTC.
std::string utc_text(std::time_t t);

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
    EntryState state = EntryState::Sending;
    std::string other_state; // the stored text when `state` is Other
    std::string fingerprint;
    std::int64_t occurrence = 0; // which of the identical invoices (1, 2...); 0 for history
    std::string reason;          // why it was rejected or failed, or how it was settled
    std::string environment;     // kEnvironmentProduction, kEnvironmentTesting or "" (unknown)
    // Where it was sent from ("" in entries written before the journal kept it).
    std::string machine;
    std::string folder;
    // The process that claimed it, while its answer is awaited (current_claimant()); "" once
    // answered, given up as unknown or settled, and in entries written before the journal kept
    // it.
    std::string claimant;
    // Read with the entry: it is sending and its claimant is a process alive on this machine,
    // so a run has its request in flight ("en curso"), and it is no unknown outcome yet.
    bool in_flight = false;
};
// The text `entry`'s state is stored and shown as (its own text for Other).
std::string state_text(const JournalEntry& entry);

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
    bool taken_issued = false; // that entry is issued (else sending)
    std::int64_t entry = 0;    // the new entry, sending, when not taken
};

// The answer of a claimed invoice.
struct Outcome {
    EntryState state = EntryState::Sending; // Issued, Rejected or Unavailable once answered
    std::string number;
    std::string cae;
    std::string result_file;
    std::string reason;
};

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

// What a run shows while it waits for a series another run holds (`holder` as
// Journal::hold_series tells it: "{machine}, {folder}").
std::string series_wait_text(const Series& series, const std::string& holder);

// Which entries a listing shows; an empty member lets every entry through. `from` and `to` are
// inclusive dates "AAAA-MM-DD" compared with the day of `sent_at`; `environment` is
// kEnvironmentProduction or kEnvironmentTesting; `folder` a working folder as entries record it
// (absolute).
struct EntryFilter {
    std::string cuit{};
    std::string from{};
    std::string to{};
    std::string environment{};
    std::string folder{};
};

// What the user found at the provider about the unknown outcome of sheet ID `id` (of CUIT
// `cuit` and environment `environment`, when not empty) sent from `origin`: issued with `number`
// and `cae`, or not. An empty member of `origin` is the current one (this machine, this folder):
// IDs restart in every sheet, so an ID alone does not say which folder's invoice is meant.
struct Settlement {
    std::string id{};
    std::string cuit{};
    std::string environment{};
    bool issued = false;
    std::string number{};
    std::string cae{};
    Origin origin{};
};

// What is wrong with the number or the CAE of an issued settlement (a Spanish sentence), or
// nullopt: the number is a whole number of 1 to 8 digits, as the service numbers invoices,
// and the CAE exactly 14 digits.
std::optional<std::string> settlement_problem(const Settlement& settlement);

// "equipo {machine}, carpeta {folder}", or what an entry of an older layout that did not record
// them says instead.
std::string origin_text(const std::string& machine, const std::string& folder);

// The record of emissions, whatever keeps it. Claims are atomic: of two claims of one (print,
// occurrence), by two runs, two processes, two threads or two machines, exactly one gets it
// while an entry holds it as issued or in flight. Every failure throws common::Error with a
// Spanish text. A run with several workers calls it from all of them at once: every member
// must be safe for that.
class Journal {
public:
    virtual ~Journal() = default;

    // The occurrences each fingerprint holds (only those that hold any). One read for all.
    virtual std::unordered_map<std::string, Previous>
    lookup(const std::vector<std::string>& fingerprints) const = 0;
    // Just before the request goes out (one durable commit). The entry records this process
    // (current_claimant()) until its answer or its unknown outcome is recorded.
    virtual Claim claim(const ClaimRequest& request) = 0;
    // The answer of a claimed entry.
    virtual void record_answer(std::int64_t entry, const Outcome& outcome) = 0;
    // The request went out and no usable answer came: the entry stays sending with why, and
    // is no longer in flight (an unknown outcome the user may settle while the run goes on).
    virtual void record_unknown(std::int64_t entry, const std::string& reason) = 0;
    // The request never left: the entry goes and the claim with it.
    virtual void forget(std::int64_t entry) = 0;
    // Throws common::Error when the journal is no longer where the run opened it (a file
    // removed or replaced, a connection lost): nothing more may be sent.
    virtual void check_in_place() const = 0;
    // Holds `series` for this run until the hold is destroyed, waiting (and calling `wait`
    // now and then) while another run holds it; nullptr when `wait` gave up. A journal that
    // only one run at a time can use (the folder lock keeps others out) has nothing to hold.
    virtual std::unique_ptr<SeriesHold> hold_series(const Series& series,
                                                    const SeriesWait& wait) = 0;

    // Entries for the listing: unknown outcomes first, then by time. A journal of a layout
    // before environments (read-only) lists its entries with an empty one.
    virtual std::vector<JournalEntry> list(const EntryFilter& filter) const = 0;
    // Settles the unknown outcome (an entry sending) `settlement` names, of its origin only:
    // issued (it holds its invoice), or not issued (its claim is released, so the next run
    // sends it again). The oldest of several is settled; an entry in flight (a live run awaits
    // its answer) is never settled, and when it is all there is, the refusal says so. With no
    // unknown outcome of that ID
    // there, the one entry the user settled before is corrected, its reason keeping what it
    // said. An entry of an older layout that recorded no origin is settled from anywhere only
    // when it is the only one of that ID. Returns the entry settled; throws common::Error when
    // no such entry is found, when the number or the CAE is malformed (settlement_problem),
    // when they belong to more than one CUIT or environment (which one is meant must be said),
    // or when the ID's entries are only of other origins (naming them).
    virtual JournalEntry resolve(const Settlement& settlement) = 0;
    // Takes `folder`'s emisiones.sqlite (when it has one) and its result files into this
    // journal under `folder` (result files stay relative to it), all in one transaction with
    // the folder's mark; entries and files already taken in are skipped, so it can be
    // repeated. Returns how many entries were added.
    virtual std::size_t take_in_folder(const std::filesystem::path& folder) = 0;
    // What messages call the journal: its file, or "base quenfa en servidor
    // db.estudio.local:5432 como usuario emisor" (never a password).
    virtual std::string name() const = 0;

    // Records sending for `document` with a fresh occurrence, without asking, as a run that
    // ended without its answer leaves it: an unknown outcome, not in flight (tests and tools
    // that stage a journal); returns the entry.
    std::int64_t record_sending(const std::string& cuit, const std::string& id,
                                const common::json::Value& document);
    void record_answer(std::int64_t entry, EntryState state, const std::string& number,
                       const std::string& cae, const std::string& result_file) {
        record_answer(entry, Outcome{state, number, cae, result_file, {}});
    }
};

// What a journal is opened for.
enum class JournalUse {
    // A run in the current folder. Creates the journal when missing (a SQLite file 0600, the
    // user's folders 0700), brings it to the current layout, and takes in what the folder
    // holds that it does not: the first time a journal that keeps many folders is used in the
    // folder, the folder's own journal; at every run, the result files of both environments
    // that no entry of the folder names (a folder used before the journal existed, whose
    // journal was lost or cut short, or whose runs went to another place meanwhile, is
    // protected too). A folder whose files are all named costs a listing and one indexed
    // query. Then it completes the folder's entries left sending whose result file holds the
    // answer. A journal that cannot be written stops the run here.
    Run,
    // Reading (the sheet check, the listing, the record window); works while a run writes. A
    // SQLite journal that does not exist gives nullptr; one without its tables reads as empty.
    Read,
    // Settling entries (`emitidas --resolver`), without any take-in; nullptr when a SQLite
    // journal does not exist.
    Settle,
    // Taking folders in (`emitidas --importar`): the user's journal is created when missing. A
    // folder's own journal keeps only its folder: it takes in that folder alone (its result
    // files, and its mark rewritten: record_marks.h).
    TakeIn,
};

// Told, while a run's opening takes in result files no entry names, that `done` of `total`
// were taken in (from 0 of `total` to `total` of `total`, now and then between).
using TakeInProgress = std::function<void(std::size_t done, std::size_t total)>;

// What a run shows meanwhile: "Incorporando resultados anteriores: 1200 de 40000".
std::string take_in_progress_text(std::size_t done, std::size_t total);

// Opens the journal at `place` for `use`: the one place that picks a back end. `progress`
// hears a run's (JournalUse::Run) take-in of result files, when it has any to take in.
std::unique_ptr<Journal> open_journal(const JournalPlace& place, JournalUse use,
                                      const TakeInProgress& progress = {});

} // namespace facturador
