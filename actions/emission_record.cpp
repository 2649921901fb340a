// The emission record action declared in actions/emission_record.h.

#include "actions/emission_record.h"

#include "common/error.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

namespace actions {

namespace {

// Turns the emission journal into what a window lists: load_emission_record reads every entry into
// one EmissionRecord in memory, and the filter, cell and summary functions then work on that copy
// without touching the journal again. open_emission_record ties loading to the window by handing
// the loaded record to Dialogs. Failures while loading or opening end as notices, and a missing
// record travels as nullopt. States are kept and filtered by their stored text; the two wordings
// here replace it only when a state is shown.
const char* const kUnknownState = "DESCONOCIDO (verificar)";
// Display only: it is neither among the choices of record_states nor a text filter_record
// compares, so entries in flight are filtered by their stored state.
const char* const kInFlightState = "en curso";

// Every state an entry can have, in the order the state filter offers them.
constexpr facturador::EntryState kStates[] = {
    facturador::EntryState::Sending, facturador::EntryState::Issued,
    facturador::EntryState::Rejected, facturador::EntryState::Unavailable,
    facturador::EntryState::NotIssued};

} // namespace

// This body only throws. The free function open_emission_record calls the method inside a try
// block, so the text reaches the user as an error notice.
void Dialogs::open_emission_record(EmissionRecord&&) {
    throw common::Error("Esta interfaz no puede abrir la ventana del registro de emisiones.");
}

std::optional<EmissionRecord> load_emission_record(Dialogs& dialogs,
                                                   const facturador::JournalPlace& place) {
    EmissionRecord record;
    try {
        const std::unique_ptr<facturador::Journal> journal =
            facturador::open_journal(place, facturador::JournalUse::Read);
        // A null journal means none exists yet, which is information and not a failure; a journal
        // that cannot be read arrives as an exception below.
        if (!journal) {
            dialogs.notice(NoticeKind::Information, kRecordTitle,
                           place.kind == facturador::JournalPlace::Kind::User
                               ? "Todavía no hay registro de emisiones (" + place.file.string() +
                                     "): se crea con la primera emisión."
                               : "Todavía no hay registro de emisiones en esta carpeta (" +
                                     place.file.string() + "): se crea con la primera emisión.");
            return std::nullopt;
        }
        // Listing stays inside the try block, so a failure halfway gives the error notice and
        // nullopt, never a partly filled record.
        record.entries = journal->list({});
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, kRecordTitle, e.what());
        return std::nullopt;
    }
    if (place.kind != facturador::JournalPlace::Kind::Folder) {
        // The user's and the shared journal keep every folder's entries, their result files
        // relative to the folder recorded beside them: the record names them whole, so that
        // opening one never looks for it in the current folder.
        record.shared = true;
        // Entries are rewritten in place: folder "/a/b" with result file "out/r.json" becomes
        // "/a/b/out/r.json". Absolute paths stay as they are, and so do entries lacking a folder
        // or a result file.
        for (facturador::JournalEntry& e : record.entries) {
            if (!e.result_file.empty() && !e.folder.empty() &&
                std::filesystem::path(e.result_file).is_relative()) {
                e.result_file = (std::filesystem::path(e.folder) / e.result_file).string();
            }
        }
    }
    return record;
}

// Only finding the place needs a try block here, since the other overload tells its own reading
// errors.
std::optional<EmissionRecord> load_emission_record(Dialogs& dialogs) {
    facturador::JournalPlace place;
    try {
        place = facturador::configured_journal_place();
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, kRecordTitle, e.what());
        return std::nullopt;
    }
    return load_emission_record(dialogs, place);
}

// The three conditions are joined by "and", each an exact text comparison. With only the CUIT set,
// and entries 0 and 2 carrying it, the result is {0, 2}. The positions index `record.entries`, so
// they hold only while that vector keeps its order and size.
std::vector<std::size_t> filter_record(const EmissionRecord& record, const RecordFilter& filter) {
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < record.entries.size(); ++i) {
        const facturador::JournalEntry& e = record.entries[i];
        if ((filter.environment.empty() || e.environment == filter.environment) &&
            (filter.cuit.empty() || e.cuit == filter.cuit) &&
            (filter.state.empty() || facturador::state_text(e) == filter.state)) {
            kept.push_back(i);
        }
    }
    return kept;
}

// The set drops duplicates and sorts as text, not by numeric value.
std::vector<std::string> record_cuits(const EmissionRecord& record) {
    std::set<std::string> cuits;
    for (const facturador::JournalEntry& e : record.entries) {
        cuits.insert(e.cuit);
    }
    return {cuits.begin(), cuits.end()};
}

// Gives stored texts, ready for RecordFilter::state; a caller showing them passes each through
// shown_state. The fixed states are offered even when no entry has them.
std::vector<std::string> record_states(const EmissionRecord& record) {
    std::vector<std::string> states;
    for (const facturador::EntryState state : kStates) {
        states.emplace_back(facturador::state_text(state));
    }
    // Unlisted states are gathered in a set, so each appears once, in text order, after the fixed
    // ones.
    std::set<std::string> others;
    for (const facturador::JournalEntry& e : record.entries) {
        if (e.state == facturador::EntryState::Other) {
            others.insert(e.other_state);
        }
    }
    states.insert(states.end(), others.begin(), others.end());
    return states;
}

// Only the stored text of Sending is replaced; any other text, known or not, passes through
// unchanged.
std::string shown_state(const std::string& state) {
    return state == facturador::state_text(facturador::EntryState::Sending) ? kUnknownState : state;
}

// The in-flight mark is tested first, because the stored state alone cannot tell a run still
// waiting from one that ended without an answer.
std::string shown_state(const facturador::JournalEntry& entry) {
    return entry.in_flight ? kInFlightState : shown_state(facturador::state_text(entry));
}

std::string unknown_summary(const std::vector<facturador::JournalEntry>& entries) {
    std::size_t unknown = 0, in_flight = 0;
    for (const facturador::JournalEntry& e : entries) {
        if (e.state == facturador::EntryState::Sending) {
            // The conditional yields one of the two counters itself, so the increment lands on it.
            // Three Sending entries with one in flight give in_flight 1 and unknown 2.
            ++(e.in_flight ? in_flight : unknown);
        }
    }
    std::string text;
    // Each part starts with "; " because record_summary appends the result straight after its
    // count.
    if (in_flight > 0) {
        text += "; " + std::to_string(in_flight) +
                " en curso: una emisión abierta espera su respuesta (se pueden anotar cuando "
                "termine, si quedan sin respuesta)";
    }
    if (unknown > 0) {
        text += "; " + std::to_string(unknown) +
                " con resultado desconocido: verifíquelas en el servicio antes de reenviarlas y "
                "anote lo que encontró con quenfa-cli emitidas --resolver ID";
    }
    return text;
}

// An environment that matches neither constant is shown as stored, which also keeps an empty one
// empty.
std::string shown_environment(const std::string& environment) {
    if (environment == facturador::kEnvironmentProduction) {
        return "Producción";
    }
    if (environment == facturador::kEnvironmentTesting) {
        return "Pruebas";
    }
    return environment;
}

// Both lists are built once and live until the program ends, so the returned reference stays
// valid. Their order must match the column numbers in record_cell: a column added or moved here
// needs the same change there.
const std::vector<std::string>& record_columns(bool shared) {
    static const std::vector<std::string> columns = {
        "Ambiente", "Fecha (UTC)",         "CUIT", "ID", "Número", "CAE", "Estado",
        "Motivo",   "Archivo de resultado"};
    static const std::vector<std::string> shared_columns = {"Ambiente",
                                                            "Fecha (UTC)",
                                                            "CUIT",
                                                            "ID",
                                                            "Número",
                                                            "CAE",
                                                            "Estado",
                                                            "Equipo",
                                                            "Carpeta",
                                                            "Motivo",
                                                            "Archivo de resultado"};
    return shared ? shared_columns : columns;
}

std::string record_cell(const facturador::JournalEntry& entry, std::size_t column, bool shared) {
    if (shared) {
        // "Equipo" and "Carpeta" come after "Estado"; the rest as in a folder's record.
        if (column == 7) {
            return entry.machine;
        }
        if (column == 8) {
            return entry.folder;
        }
        // Skips the two extra columns so that one switch serves both layouts: shared column 9
        // becomes 7, the reason, and 10 becomes 8, the result file.
        if (column > 8) {
            column -= 2;
        }
    }
    switch (column) {
    case 0:
        return shown_environment(entry.environment);
    case 1:
        return entry.sent_at;
    case 2:
        return entry.cuit;
    case 3:
        return entry.id;
    case 4:
        return entry.number;
    case 5:
        return entry.cae;
    case 6:
        return shown_state(entry);
    case 7:
        return entry.reason;
    case 8:
        return entry.result_file;
    // A column past the last one gives an empty cell instead of an error.
    default:
        return {};
    }
}

// With 12 entries and 5 shown the text starts "5 de 12 emisiones". The unknown and in-flight
// counts come from the whole record, so a filter does not hide that some entries still need
// attention.
std::string record_summary(const EmissionRecord& record, std::size_t shown) {
    const std::size_t total = record.entries.size();
    std::string text = shown == total
                           ? std::to_string(total) + " emisiones"
                           : std::to_string(shown) + " de " + std::to_string(total) + " emisiones";
    return text + unknown_summary(record.entries);
}

void open_result_folder(const facturador::JournalEntry& entry, Dialogs& dialogs) {
    const std::string title = "Abrir carpeta de resultados";
    if (entry.result_file.empty()) {
        dialogs.notice(NoticeKind::Information, title,
                       "La factura " + entry.id + " (CUIT " + entry.cuit +
                           ") no tiene archivo de resultado: " +
                           (entry.state == facturador::EntryState::Sending
                                ? "se envió sin recibir una respuesta completa."
                                : "no se guardó ninguno."));
        return;
    }
    std::string folder = std::filesystem::path(entry.result_file).parent_path().string();
    // A bare file name such as "r.json" has an empty parent path, which stands for the current
    // folder.
    if (folder.empty()) {
        folder = ".";
    }
    switch (dialogs.open_folder(folder)) {
    case FolderOpening::Opened:
        return;
    case FolderOpening::Missing:
        dialogs.notice(NoticeKind::Warning, title,
                       "La carpeta " + folder + " ya no existe: el archivo de resultado " +
                           entry.result_file + " fue movido o borrado.");
        return;
    case FolderOpening::NoFileManager: {
        std::error_code ec;
        // The notice gives a full path, since "." would tell the user nothing. The error_code
        // overload reports failure through `ec` instead of throwing, and the folder is then shown
        // as it was.
        const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
        dialogs.notice(NoticeKind::Warning, title,
                       "No se pudo abrir la carpeta: el escritorio no tiene un administrador de "
                       "archivos disponible. La carpeta es " +
                           (ec ? folder : absolute.lexically_normal().string()) + ".");
        return;
    }
    }
}

void open_emission_record(Dialogs& dialogs) {
    std::optional<EmissionRecord> record = load_emission_record(dialogs);
    // The reason was already told in a notice while loading, so nothing more is shown.
    if (!record) {
        return;
    }
    try {
        // The record is moved into the call, so it must not be used here afterwards.
        dialogs.open_emission_record(std::move(*record));
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, kRecordTitle, e.what());
    }
}

} // namespace actions
