#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.h"

namespace facturador {

// The journal of every emission in a working folder.
inline constexpr const char* kJournalFile = "emisiones.sqlite";

// The states of an entry, as stored.
inline constexpr const char* kStateSending = "enviando"; // sent, no usable answer (yet)
inline constexpr const char* kStateIssued = "emitida";
inline constexpr const char* kStateRejected = "rechazada";

// The environments of an entry, as stored (from the request's Auth.testing).
inline constexpr const char* kEnvironmentProduction = "produccion";
inline constexpr const char* kEnvironmentTesting = "pruebas";

// The same invoice gives the same fingerprint in every run and on every machine: SHA-256 (hex)
// of the document in a canonical compact form without `Auth` (keys in code-point order,
// numbers in one form: 21, 21.0 and 2.1e1 all write "21"), preceded by the represented CUIT
// and the testing flag of `Auth`, which tell two invoices apart as much as their contents do.
std::string fingerprint(const common::json::Value& document);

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
    // The environment of the request: kEnvironmentProduction or kEnvironmentTesting; empty for
    // entries recorded before the journal kept it.
    std::string environment;
};

// What earlier runs did with a fingerprint: how many invoices with it were issued, and how
// many were sent without a usable answer. Two identical invoices in one sheet are told apart
// by these counts.
struct Previous {
    std::size_t issued = 0;
    std::size_t unknown = 0;
};

// The emission journal: an SQLite file in WAL mode with durable commits, owner-only. Every
// failure throws common::Error with a Spanish text naming the file.
class Journal {
public:
    // Opens (creating when missing) the journal at `path` for a run. A new journal first takes
    // in every result file under `resultado/` that echoes its request, so a folder used before
    // the journal existed is protected too. A journal of an earlier version gets the
    // environment column (empty for its entries).
    static std::unique_ptr<Journal> open_for_run(const std::filesystem::path& path = kJournalFile);
    // Opens an existing journal read-only (works while a run writes); nullptr when missing.
    static std::unique_ptr<Journal>
    open_read_only(const std::filesystem::path& path = kJournalFile);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The earlier outcomes of each fingerprint that has any. One read transaction for all.
    std::unordered_map<std::string, Previous>
    lookup(const std::vector<std::string>& fingerprints) const;

    // Records "enviando" before the request goes out (one durable commit); returns the entry.
    std::int64_t record_sending(const std::string& cuit, const std::string& id,
                                const common::json::Value& document);
    // The answer of an entry (one durable commit).
    void record_answer(std::int64_t entry, const std::string& state, const std::string& number,
                       const std::string& cae, const std::string& result_file);
    // The request never left: the entry goes.
    void forget(std::int64_t entry);

    // Entries for the listing: unknown outcomes first, then by time; the filters are
    // inclusive dates "AAAA-MM-DD" compared with the day of `sent_at` and an environment
    // (kEnvironmentProduction or kEnvironmentTesting), empty means none.
    std::vector<JournalEntry> list(const std::string& cuit, const std::string& from,
                                   const std::string& to,
                                   const std::string& environment = "") const;

private:
    struct Impl;
    explicit Journal(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace facturador
