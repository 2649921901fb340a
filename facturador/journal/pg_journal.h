#pragma once

#include "facturador/journal.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace facturador {

// The firm's journal on a PostgreSQL server, shared by every folder and every machine: the same
// entries, prints, occurrences, states and reasons as the folder's SQLite journal, plus the
// machine, the working folder and the environment ("produccion" or "pruebas") of each entry.
// A claim is one INSERT that the partial UNIQUE index on (huella, ocurrencia) over the holding
// states lets through or refuses, so two machines can never hold one invoice. Series are held
// with session advisory locks, which the server releases when a connection dies.
//
// The connection string is libpq's (a "postgresql://" address or key=value pairs). It may not
// carry a password (it lives in .env, which the settings editor shows): libpq takes it from
// ~/.pgpass or PGPASSWORD. No message of this class ever holds a password. One connection per
// journal, used by one thread at a time (a lock inside). Every failure throws common::Error
// with a Spanish text; a claim or an outcome that could not be committed is a failure, so the
// run stops before its next request.
class PgJournal : public ClaimJournal {
public:
    // Connects and brings the schema to the current layout (created when missing, migrated in
    // one transaction under a lock, recorded in the table quenfa_version).
    static std::unique_ptr<PgJournal> open(const std::string& conninfo,
                                           Origin origin = current_origin());
    // As open(), then, the first time this folder (on this machine) uses the shared journal,
    // takes in its own emisiones.sqlite and its result files; then completes the folder's
    // entries left "enviando" whose result file holds the answer.
    static std::unique_ptr<PgJournal> open_for_run(const std::string& conninfo,
                                                   Origin origin = current_origin());
    ~PgJournal() override;
    PgJournal(const PgJournal&) = delete;
    PgJournal& operator=(const PgJournal&) = delete;

    std::unordered_map<std::string, Previous>
    lookup(const std::vector<std::string>& fingerprints) const override;
    Claim claim(const ClaimRequest& request) override;
    void record_answer(std::int64_t entry, const Outcome& outcome) override;
    void record_unknown(std::int64_t entry, const std::string& reason) override;
    void forget(std::int64_t entry) override;
    // The connection is still up (the claim itself is the last word).
    void check_in_place() const override;
    // Waits, polling every quarter second and telling `wait` who holds the series, until the
    // series' advisory lock is free.
    std::unique_ptr<SeriesHold> hold_series(const Series& series, const SeriesWait& wait) override;

    // Entries for the listing, as Journal::list, with machine, folder and environment.
    std::vector<JournalEntry> list(const std::string& cuit, const std::string& from,
                                   const std::string& to,
                                   const std::string& environment = "") const;
    // As Journal::resolve.
    JournalEntry resolve(const std::string& id, const std::string& cuit, bool issued,
                         const std::string& number, const std::string& cae,
                         const std::string& environment = "");

    // Takes `folder`'s emisiones.sqlite (when it has one) and its result files into this
    // journal under `folder`, all in one transaction; entries and files already taken in are
    // skipped, so it can be repeated. Returns how many entries were added.
    std::size_t take_in_folder(const std::filesystem::path& folder);

    // "base quenfa en servidor db.estudio.local:5432 como usuario emisor": what messages call
    // the journal (never a password).
    const std::string& name() const;

private:
    struct Impl;
    explicit PgJournal(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The password of a libpq connection string, if it carries one (never shown).
bool conninfo_has_password(const std::string& conninfo);

} // namespace facturador
