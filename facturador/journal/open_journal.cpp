// open_journal(): the one place that picks the record's back end for a place and a use.

#include "facturador/journal/journal.h"
#include "facturador/journal/pg_journal.h"
#include "facturador/journal/sqlite_journal.h"

namespace facturador {

std::unique_ptr<Journal> open_journal(const JournalPlace& place, JournalUse use,
                                      const TakeInProgress& progress) {
    // A shared place is reached through its connection text, not a file, so it is settled before
    // the file-based kinds. Only a run passes its origin and progress; the other three uses open
    // it alike.
    if (place.kind == JournalPlace::Kind::Shared) {
        return use == JournalUse::Run
                   ? pg_journal::open_for_run(place.conninfo, current_origin(), progress)
                   : pg_journal::open(place.conninfo);
    }
    // From here on, any kind other than User is handled as a folder's own journal.
    const bool user = place.kind == JournalPlace::Kind::User;
    switch (use) {
    case JournalUse::Run:
        return user ? sqlite_journal::open_user_for_run(place.file, progress)
                    : sqlite_journal::open_for_run(place.file, progress);
    // Reading and settling depend only on the file, so both kinds share one opener.
    case JournalUse::Read:
        return sqlite_journal::open_read_only(place.file);
    case JournalUse::Settle:
        return sqlite_journal::open_for_update(place.file);
    case JournalUse::TakeIn:
        return user ? sqlite_journal::open_user(place.file)
                    : sqlite_journal::open_folder_for_take_in(place.file);
    }
    // Each of the four uses returns above; this is reached only with a value outside the enum.
    return nullptr;
}

} // namespace facturador
