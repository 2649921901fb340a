/*
 * Turns the text of one setting into a choice of journal, the folder's own file or a shared
 * PostgreSQL one, and opens the journal chosen. Only the scheme at the start of an address is
 * looked at here; the rest goes unread into conninfo and on to PgJournal. A value of neither kind
 * throws before a journal is opened.
 */
#include "facturador/journal_place.h"

#include "common/error.h"
#include "common/settings.h"
#include "facturador/pg_journal.h"

namespace facturador {

JournalPlace journal_place(const std::optional<std::string>& value) {
    JournalPlace place;
    // The match is exact: "Carpeta" or a file path is not taken as the folder and ends in the
    // error below.
    if (!value || value->empty() || *value == "carpeta") {
        return place;
    }
    if (value->rfind("postgresql://", 0) == 0 || value->rfind("postgres://", 0) == 0) {
        place.kind = JournalPlace::Kind::Shared;
        place.conninfo = *value;
        return place;
    }
    throw common::Error(std::string("El valor de ") + kJournalPlaceSetting +
                        " no es válido: escriba carpeta (el registro de la carpeta de trabajo) o "
                        "la dirección del registro compartido, postgresql://usuario@servidor/base. "
                        "No se envió ninguna factura.");
}

JournalPlace configured_journal_place() {
    return journal_place(common::settings::get(kJournalPlaceSetting));
}

std::string series_wait_text(const Series& series, const std::string& holder) {
    return "Esperando: otra emisión (" + holder + ") está enviando la serie " + series.cuit + "/" +
           series.point_of_sale + "/" + series.type;
}

std::unique_ptr<ClaimJournal> open_journal_for_run(const JournalPlace& place) {
    if (place.kind == JournalPlace::Kind::Shared) {
        return PgJournal::open_for_run(place.conninfo);
    }
    return Journal::open_for_run(place.file);
}

} // namespace facturador
