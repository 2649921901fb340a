// A working folder's entries held in the record's other SQLite places, taken into the place a
// run uses.

#include "facturador/journal/other_places.h"

#include "common/error.h"

#include <optional>
#include <system_error>
#include <utility>

namespace facturador::journal_shared {

std::vector<JournalEntry> held_elsewhere(JournalPlace::Kind kind,
                                         const std::filesystem::path& journal,
                                         const std::filesystem::path& base,
                                         const std::string& folder) {
    std::vector<JournalEntry> found;
    auto read = [&](JournalPlace::Kind other, const std::filesystem::path& file,
                    const EntryFilter& filter) {
        std::error_code ec;
        if (!journal.empty() && std::filesystem::equivalent(file, journal, ec)) {
            return;
        }
        try {
            if (auto place = open_journal(JournalPlace{other, file, {}}, JournalUse::Read)) {
                for (JournalEntry& e : place->list(filter)) {
                    found.push_back(std::move(e));
                }
            }
        } catch (const common::Error& e) {
            throw common::Error(std::string(e.what()) +
                                " Ese registro guarda facturas de esta carpeta y se lee antes de "
                                "cada emisión para no enviarlas de nuevo. No se envió ninguna "
                                "factura.");
        }
    };
    if (kind != JournalPlace::Kind::User) {
        std::optional<std::filesystem::path> user;
        try {
            user = user_journal_path();
        } catch (const common::Error&) {
            // No home: there is no user's journal to read.
        }
        if (user) {
            read(JournalPlace::Kind::User, *user, EntryFilter{.folder = folder});
        }
    }
    if (kind != JournalPlace::Kind::Folder) {
        read(JournalPlace::Kind::Folder, base / kJournalFile, EntryFilter{});
    }
    return found;
}

std::size_t take_in_held_elsewhere(FolderTakeIn& target, const std::vector<JournalEntry>& entries,
                                   const std::filesystem::path& base, const std::string& folder) {
    std::size_t changed = 0;
    for (JournalEntry e : entries) {
        if (e.machine.empty()) {
            e.machine = target.machine();
        }
        e.folder = folder;
        // An answer whose result file an entry here names is here already.
        if (!e.result_file.empty() && target.file_known(folder, e.result_file)) {
            continue;
        }
        if (const auto here = target.same_sending(e)) {
            // Only an unknown outcome learns what the other place knows; an outcome known here
            // is never undone by an older copy.
            if (here->second == EntryState::Sending && e.state != EntryState::Sending &&
                e.state != EntryState::Other) {
                target.store_outcome(here->first,
                                     Outcome{e.state, e.number, e.cae, e.result_file, e.reason});
                ++changed;
            }
            continue;
        }
        changed += take_in_entry(target, std::move(e), base, folder);
    }
    return changed;
}

} // namespace facturador::journal_shared
