// The "Registro de emisiones" action: the journal's entries as the window lists and filters them.

#pragma once

#include "actions/front_end.h"
#include "facturador/journal/journal.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace actions {

// What the "Registro de emisiones" window shows: the emission journal the settings name
// (REGISTRO_EMISIONES: the user's or the working folder's, read read-only while a run may be
// writing it, or the firm's shared one), in the order of `quenfa-cli emitidas`: unknown
// outcomes first, then by the time they were sent.
struct EmissionRecord {
    std::vector<facturador::JournalEntry> entries;
    // The user's or the shared journal: entries of every folder (and machine), each result
    // file given with the folder it was sent from.
    bool shared = false;
};

// The window's filters; an empty member lets every entry through.
struct RecordFilter {
    std::string environment; // facturador::kEnvironmentProduction or kEnvironmentTesting
    std::string cuit;        // represented CUIT
    std::string state;       // a state as stored and shown (facturador::state_text)
};

inline constexpr const char* kRecordTitle = "Registro de emisiones";

// Reads the journal at `place`. Without a folder journal, the notice Información / "Todavía
// no hay registro de emisiones en esta carpeta ({path}): se crea con la primera emisión." (the
// user's: "Todavía no hay registro de emisiones ({path}): se crea con la primera emisión.") and
// nullopt; a journal that cannot be read gives Error / its reason, and nullopt.
std::optional<EmissionRecord> load_emission_record(Dialogs& dialogs,
                                                   const facturador::JournalPlace& place);
// The same at the place the settings name (facturador::configured_journal_place); a setting
// the program does not know gives Error / why, and nullopt.
std::optional<EmissionRecord> load_emission_record(Dialogs& dialogs);

// The positions in `record.entries` of the entries `filter` lets through, in record order.
std::vector<std::size_t> filter_record(const EmissionRecord& record, const RecordFilter& filter);

// The choices of the CUIT filter: every represented CUIT of the record, in ascending order.
std::vector<std::string> record_cuits(const EmissionRecord& record);
// The choices of the state filter: every state an entry can have, unknown outcomes first, then
// any other state the record holds.
std::vector<std::string> record_states(const EmissionRecord& record);

// How the record shows a state, given as stored: "DESCONOCIDO (verificar)" for an entry sent
// without a usable answer, the stored state otherwise (as `quenfa-cli emitidas` does).
std::string shown_state(const std::string& state);
// The same for `entry`'s state, and "en curso" for an entry in flight (a run on this machine
// that is still open awaits its answer: it cannot be settled yet).
std::string shown_state(const facturador::JournalEntry& entry);
// What the summary of a listing adds for the entries sending among `entries`, "" without any:
// "; {n} en curso: una emisión abierta espera su respuesta (se pueden anotar cuando termine, si
// quedan sin respuesta)" and "; {n} con resultado desconocido: verifíquelas en el servicio
// antes de reenviarlas y anote lo que encontró con quenfa-cli emitidas --resolver ID".
std::string unknown_summary(const std::vector<facturador::JournalEntry>& entries);
// How the window shows an environment: "Producción", "Pruebas", "" when the entry does not say
// (recorded before the journal kept it).
std::string shown_environment(const std::string& environment);

// The window's columns and the text of each cell: "Ambiente", "Fecha (UTC)", "CUIT", "ID",
// "Número", "CAE", "Estado", "Motivo", "Archivo de resultado"; for the shared journal
// (`shared`) also "Equipo" and "Carpeta" (where each invoice was sent from) before "Motivo".
const std::vector<std::string>& record_columns(bool shared = false);
std::string record_cell(const facturador::JournalEntry& entry, std::size_t column,
                        bool shared = false);

// The line above the table: "{shown} de {total} emisiones" (or "{total} emisiones" when no
// filter hides any), then unknown_summary() of the record.
std::string record_summary(const EmissionRecord& record, std::size_t shown);

// A double click on an entry: opens the folder of its result file in the desktop's file
// manager. An entry without a result file, a folder that no longer exists and a desktop
// without a file manager are each told in a notice (never a silent failure).
void open_result_folder(const facturador::JournalEntry& entry, Dialogs& dialogs);

// "Registro de emisiones": loads the record and opens one more window over it.
void open_emission_record(Dialogs& dialogs);

} // namespace actions
