#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "facturador/journal.h"

namespace facturador {

// The setting that says where the emission journal lives.
inline constexpr const char* kJournalPlaceSetting = "REGISTRO_EMISIONES";

// Where the emission journal lives:
//   "carpeta"        the working folder's own emisiones.sqlite;
//   "postgresql://"  the firm's shared journal on a PostgreSQL server (PgJournal).
struct JournalPlace {
    enum class Kind { Folder, Shared };
    Kind kind = Kind::Folder;
    std::filesystem::path file = kJournalFile; // Folder
    std::string conninfo;                      // Shared (never shown: see PgJournal)
};

// The place a value of REGISTRO_EMISIONES names (absent: the folder's own). A value the
// program does not know is a common::Error that does not quote it (it may hold a password).
JournalPlace journal_place(const std::optional<std::string>& value);
// The place the settings name.
JournalPlace configured_journal_place();

// What a run shows while it waits for a series another run holds (`holder` as
// ClaimJournal::hold_series tells it: "{machine}, {folder}").
std::string series_wait_text(const Series& series, const std::string& holder);

// Opens the journal of `place` for a run (see Journal::open_for_run, PgJournal::open_for_run).
std::unique_ptr<ClaimJournal> open_journal_for_run(const JournalPlace& place);

} // namespace facturador
