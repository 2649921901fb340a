#pragma once

// Where the record of emissions lives, as the setting REGISTRO_EMISIONES names it.

#include <filesystem>
#include <optional>
#include <string>

namespace facturador {

// The journal of every emission in a working folder.
inline constexpr const char* kJournalFile = "emisiones.sqlite";

// Where the emission journal lives:
//   "usuario" (absent, blank)  the user's journal, one for all the user's folders on this
//                              machine (user_journal_path());
//   "carpeta"                  the working folder's own emisiones.sqlite;
//   "postgresql://"            the firm's shared journal on a PostgreSQL server.
struct JournalPlace {
    enum class Kind { User, Folder, Shared };
    Kind kind = Kind::Folder;
    std::filesystem::path file = kJournalFile; // User, Folder
    std::string conninfo;                      // Shared (never shown: it may name a password)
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

} // namespace facturador
