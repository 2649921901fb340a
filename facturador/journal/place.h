#pragma once

#include "facturador/journal.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace facturador {

// Where the emission journal lives:
//   "usuario" (absent, blank)  the user's journal, one for all the user's folders on this
//                              machine (user_journal_path(); Journal::open_user_for_run);
//   "carpeta"                  the working folder's own emisiones.sqlite;
//   "postgresql://"            the firm's shared journal on a PostgreSQL server (PgJournal).
struct JournalPlace {
    enum class Kind { User, Folder, Shared };
    Kind kind = Kind::Folder;
    std::filesystem::path file = kJournalFile; // User, Folder
    std::string conninfo;                      // Shared (never shown: see PgJournal)
};

// The values of REGISTRO_EMISIONES for the first two places.
inline constexpr const char* kJournalPlaceUser = "usuario";
inline constexpr const char* kJournalPlaceFolder = "carpeta";

// The user's journal: $XDG_DATA_HOME/quenfa/emisiones.sqlite (when XDG_DATA_HOME is an
// absolute path), else ~/.local/share/quenfa/emisiones.sqlite. These come from the session
// (the process environment), never from .env. Throws common::Error when the user has no home.
std::filesystem::path user_journal_path();

// The place a value of REGISTRO_EMISIONES names (absent or blank: the user's). A value the
// program does not know is a common::Error that does not quote it (it may hold a password).
JournalPlace journal_place(const std::optional<std::string>& value);
// The place the settings name.
JournalPlace configured_journal_place();

// What a run shows while it waits for a series another run holds (`holder` as
// ClaimJournal::hold_series tells it: "{machine}, {folder}").
std::string series_wait_text(const Series& series, const std::string& holder);

// Opens the journal of `place` for a run (see Journal::open_user_for_run,
// Journal::open_for_run, PgJournal::open_for_run).
std::unique_ptr<ClaimJournal> open_journal_for_run(const JournalPlace& place);

// Opens the journal of `place` to read (the sheet check's guard): nullptr when a SQLite
// journal does not exist yet.
std::unique_ptr<ClaimJournal> open_journal_to_read(const JournalPlace& place);

} // namespace facturador
