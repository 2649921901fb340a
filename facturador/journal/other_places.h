#pragma once

// A working folder's entries held in the record's other SQLite places. REGISTRO_EMISIONES can
// move the record (the folder's emisiones.sqlite, the user's, the shared one); what the place
// used before holds for the folder (an unknown outcome, an invoice settled as issued, an answer
// whose result file is gone) must hold in the new one too. A run reads the folder's entries in
// the SQLite places it does not use and takes them into its own, each time: the user's journal
// when it uses the folder's or the shared one, the folder's own when it uses the user's or the
// shared one. The shared journal cannot be read without its address, so nothing is taken from
// it. Only the back ends use this.

#include "facturador/journal/journal.h"
#include "facturador/journal/shared.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace facturador::journal_shared {

// The entries of the working folder `folder` (absolute, as entries record it, its files under
// `base`) in the SQLite places other than a run's place of kind `kind` whose journal file is
// `journal` (empty for the shared one). Read outside the caller's transaction (they are other
// databases). Throws common::Error when one of them exists and cannot be read.
std::vector<JournalEntry> held_elsewhere(JournalPlace::Kind kind,
                                         const std::filesystem::path& journal,
                                         const std::filesystem::path& base,
                                         const std::string& folder);

// Takes `entries` (from held_elsewhere) into `target`, inside its transaction: an entry whose
// result file an entry here names is skipped; one whose sending is not here is added (as the
// take-in of a folder's journal adds it); one that is here still "enviando" takes the outcome the
// other place knows (answered, or settled by the user); one here in any other state stays as it is.
// Returns how many entries were added or completed.
std::size_t take_in_held_elsewhere(FolderTakeIn& target, const std::vector<JournalEntry>& entries,
                                   const std::filesystem::path& base, const std::string& folder);

} // namespace facturador::journal_shared
