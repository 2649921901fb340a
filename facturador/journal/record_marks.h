#pragma once

// The user's journal remembers its working folders outside itself, so that losing it (removed,
// replaced, moved aside when damaged) never silently drops the guard across folders, where the
// same invoice sent from another folder is refused as issued. Two marks, each rebuilt by the
// next run: a list of the folders taken in beside the journal file ("emisiones-carpetas.txt",
// which outlives the file itself), and in each folder a mark naming the record it was taken
// into (common::working_folder::kRecordMarkFile, which outlives the whole data folder). Each
// record has an id of its own, made when it is made and kept in it.
//
// The shared journal (PostgreSQL) marks each folder it runs in too, by its own id (kept in the
// database) and its name (server, database and user; never a password). A run cannot read the
// shared journal without its address, so a run with another record refuses in a folder the
// shared one marks: the unknown outcomes that only it holds would be sent again. So does a run
// with another shared journal (the one marked was dropped or replaced), and a run that is not
// with the user's journal in a folder marked by a user's journal of this machine that is gone or
// was replaced. Taking the folder in (`emitidas --importar`) rewrites its mark.

#include "facturador/journal/journal.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace facturador::record_marks {

// The key of a record's id among its marks (the table `marcas` of either back end).
inline constexpr const char* kRecordIdKey = "registro";

// A record as a folder's mark names it.
struct Record {
    JournalPlace::Kind kind = JournalPlace::Kind::Folder;
    // The journal file (User, Folder) or the shared journal's name (Shared).
    std::string place{};
    // Its id ("" for a folder's own journal, which never marks a folder).
    std::string id{};
};

// Before a run with `self` in the working folder `origin.folder`: throws common::Error, saying
// what to do, when the folder's mark names a record whose entries this run cannot take in (see
// above).
void check_other_records(const Record& self, const Origin& origin);

// After a run with the shared journal `self` in `folder`, or after `folder` was taken into
// `self` (`taken_in`): the folder's mark names `self` (a folder's own journal is never named),
// and, when taken in, no longer names the records check_other_records() refuses for `self`.
// Left as it is when the folder cannot be written.
void mark_folder(const Record& self, const std::string& machine, const std::string& folder,
                 bool taken_in);

// A fresh record id: 32 hex digits from the system's random source.
std::string new_record_id();

// Before a run in the working folder `origin.folder` uses the user's journal `record` (of id
// `id`): throws common::Error, naming the folders and the command that takes each in, when the
// folder's mark names another record at that place on this machine (the one it was taken into
// is gone), or when folders listed beside the journal exist and `known` says the journal does
// not hold them.
void check(const std::filesystem::path& record, const std::string& id, const Origin& origin,
           const std::function<bool(const std::string& folder)>& known);

// After `folder` was taken into the journal `record` (of id `id`): its mark names the record
// (left as it is when the folder cannot be written) and the list beside the journal names it.
void remember_folder(const std::filesystem::path& record, const std::string& id,
                     const std::string& machine, const std::string& folder);

// The list beside the journal `record` names each of `folders` (the journal's own marks, so
// a journal of an older version, or a list lost, is listed again). Throws common::Error when
// it cannot be written.
void list_folders(const std::filesystem::path& record, const std::vector<std::string>& folders);

} // namespace facturador::record_marks
