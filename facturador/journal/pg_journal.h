#pragma once

// The PostgreSQL back end of the record: the firm's journal shared by every folder and every
// machine. open_journal() picks it; tests and tools open it here.

#include "facturador/journal/journal.h"

#include <memory>
#include <string>

namespace facturador::pg_journal {

// The same entries, prints, occurrences, states and reasons as the SQLite journals, plus the
// machine, the working folder and the environment ("produccion" or "pruebas") of each entry. A
// claim is one INSERT that the partial UNIQUE index on (huella, ocurrencia) over the holding
// states lets through or refuses, so two machines can never hold one invoice. Series are held
// with session advisory locks, which the server releases when a connection dies.
//
// The connection string is libpq's (a "postgresql://" address or key=value pairs). It may not
// carry a password (it lives in .env, which the settings editor shows): libpq takes it from
// ~/.pgpass or PGPASSWORD. No message ever holds a password. One connection per journal, used
// by one thread at a time (a lock inside). A claim or an outcome that could not be committed is
// a failure, so the run stops before its next request.

// Connects and brings the schema to the current layout (created when missing, migrated in one
// transaction under a lock, recorded in the table quenfa_version).
std::unique_ptr<Journal> open(const std::string& conninfo, Origin origin = current_origin());
// As open(), then (JournalUse::Run), the first time this folder (on this machine) uses the
// shared journal, takes in its own emisiones.sqlite; at every run, the folder's result files
// that no entry of the folder names (`progress` hears how far); then completes the folder's
// entries left sending whose result file holds the answer.
std::unique_ptr<Journal> open_for_run(const std::string& conninfo, Origin origin = current_origin(),
                                      const TakeInProgress& progress = {});

// The password of a libpq connection string, if it carries one (never shown).
bool conninfo_has_password(const std::string& conninfo);

} // namespace facturador::pg_journal
