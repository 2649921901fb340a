#pragma once

// The SQLite back end of the record: a working folder's own emisiones.sqlite, or the user's
// journal that keeps every folder of the user on this machine. open_journal() picks it; tests
// and tools that stage a journal open it here.

#include "facturador/journal/journal.h"

#include <filesystem>
#include <memory>

namespace facturador::sqlite_journal {

// An SQLite file in WAL mode with durable commits, owner-only. Claims are BEGIN IMMEDIATE
// transactions (writers queue on a busy timeout instead of failing) and the database itself
// refuses a second holder of one (print, occurrence) with a partial UNIQUE index. Every failure
// throws common::Error with a Spanish text naming the file. The workers of a run share its one
// connection, one call at a time. A journal that is not a SQLite database or is damaged is
// refused with what to do; older journals are brought to the current layout.

// A folder's journal at `path` for a run (JournalUse::Run): the result files of both
// environments (`resultado/`, `pruebas/resultado/`) that no entry names are taken in, in one
// transaction (`progress` hears how far).
std::unique_ptr<Journal> open_for_run(const std::filesystem::path& path = kJournalFile,
                                      const TakeInProgress& progress = {});
// The user's journal at `path`, creating the missing folders owner-only (0700) and the file
// 0600, without taking any folder in. It holds a series with a lock file beside it (`series/`,
// flock: the system releases it when the process ends) that names its holder, polled every
// quarter second while another run holds it. A folder's own journal has nothing to hold (the
// folder lock keeps other runs out).
std::unique_ptr<Journal> open_user(const std::filesystem::path& path);
// As open_user() for a run in the current folder (JournalUse::Run): the first time the folder
// uses the user's journal (a mark per folder), takes in its own emisiones.sqlite and its result
// files (take_in_folder); at every other run, the result files no entry of the folder names.
std::unique_ptr<Journal> open_user_for_run(const std::filesystem::path& path,
                                           const TakeInProgress& progress = {});
// A working folder's own journal (made when missing), to take that folder in again
// (`emitidas --importar` of the folder itself): its result files, and its mark no longer names
// the records a run with this journal refuses for (record_marks.h). Another folder is refused.
std::unique_ptr<Journal> open_folder_for_take_in(const std::filesystem::path& path = kJournalFile);
// An existing journal, to settle entries (no take-in); nullptr when missing.
std::unique_ptr<Journal> open_for_update(const std::filesystem::path& path = kJournalFile);
// An existing journal, read-only (works while a run writes); nullptr when missing. A journal
// without its tables reads as empty.
std::unique_ptr<Journal> open_read_only(const std::filesystem::path& path = kJournalFile);

} // namespace facturador::sqlite_journal
