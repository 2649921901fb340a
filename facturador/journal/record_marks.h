#pragma once

// The user's journal remembers its working folders outside itself, so that losing it (removed,
// replaced, moved aside when damaged) never silently drops the guard across folders, where the
// same invoice sent from another folder is refused as issued. Two marks, each rebuilt by the
// next run: a list of the folders taken in beside the journal file ("emisiones-carpetas.txt",
// which outlives the file itself), and in each folder a mark naming the record it was taken
// into (common::working_folder::kRecordMarkFile, which outlives the whole data folder). Each
// record has an id of its own, made when it is made and kept in it.

#include "facturador/journal/journal.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace facturador::record_marks {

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
