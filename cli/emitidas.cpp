// quenfa-cli emitidas: the emission journal listed, unknown outcomes settled by hand, and folders
// taken in.

#include "actions/emission_record.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "common/csv.h"
#include "common/setting_keys.h"
#include "common/settings.h"
#include "common/text.h"
#include "facturador/journal/journal.h"

#include <filesystem>
#include <iostream>
#include <optional>

namespace cli {

// Lists the emission journal, settles an unknown outcome in it by hand, or takes a folder into it,
// depending on the arguments. run_emitidas parses the options, loads .env when there is one and
// finds out where the journal lives; only then does it branch, so all three jobs work on the same
// JournalPlace. take_in and resolve open the journal for their own use and report what they did,
// while the listing gathers rows and prints them as CSV or as an aligned table. Exceptions from
// the journal become a message and exit code 1; bad usage gives 2.
const char* emitidas_help() {
    return "Uso: quenfa-cli emitidas [--cuit C] [--desde AAAA-MM-DD] [--hasta AAAA-MM-DD]\n"
           "                         [--ambiente produccion|pruebas] [--csv]\n"
           "       quenfa-cli emitidas --resolver ID --no-emitida [--cuit C] [--ambiente A]\n"
           "                         [--carpeta RUTA] [--maquina NOMBRE]\n"
           "       quenfa-cli emitidas --resolver ID --emitida --numero N --cae CAE [--cuit C]\n"
           "                         [--ambiente A] [--carpeta RUTA] [--maquina NOMBRE]\n"
           "       quenfa-cli emitidas --importar CARPETA\n"
           "\n"
           "Muestra el registro de emisiones que indica REGISTRO_EMISIONES (el suyo en este\n"
           "equipo, el de la carpeta actual o el compartido del estudio): ambiente (produccion o\n"
           "pruebas; vacío en las anotadas antes de que se guardara), fecha de envío (UTC), CUIT\n"
           "representado, ID, receptor, tipo, punto de venta, número, CAE, total, estado y motivo\n"
           "(observaciones del servicio en un rechazo); en el suyo y en el compartido, también el\n"
           "equipo y la carpeta desde donde se envió. Primero las de resultado desconocido "
           "(enviadas sin respuesta\n"
           "completa): verifíquelas en el servicio antes de volver a enviarlas.\n"
           "\n"
           "Opciones:\n"
           "  --cuit C         solo las del CUIT representado C\n"
           "  --desde FECHA    solo las enviadas desde esa fecha (inclusive)\n"
           "  --hasta FECHA    solo las enviadas hasta esa fecha (inclusive)\n"
           "  --ambiente A     solo las del ambiente A: produccion o pruebas\n"
           "  --csv            como CSV separado por comas\n"
           "  --resolver ID    anota lo que verificó en el servicio sobre la factura ID de\n"
           "                   resultado desconocido enviada desde esta carpeta y este equipo\n"
           "                   (con --cuit o --ambiente si hay varias con ese ID); si ya la\n"
           "                   anotó, corrige lo anotado (el motivo guarda lo anterior):\n"
           "    --no-emitida   no fue emitida: la próxima emisión la envía de nuevo\n"
           "    --emitida      fue emitida con el número N (--numero, de 1 a 99999999) y el\n"
           "                   CAE (--cae, 14 dígitos): la próxima emisión la cuenta como ya\n"
           "                   emitida\n"
           "    --carpeta RUTA    la enviada desde otra carpeta de trabajo\n"
           "    --maquina NOMBRE  la enviada desde otro equipo (registro compartido)\n"
           "  --importar CARPETA  incorpora al registro (el suyo o el compartido) el\n"
           "                   emisiones.sqlite y los archivos de resultado de CARPETA (se puede\n"
           "                   repetir: no duplica); con el registro de la carpeta, solo\n"
           "                   la carpeta de trabajo misma\n"
           "  -h, --help       muestra esta ayuda\n"
           "\n"
           "Salida: 0 si se listó o se anotó, 1 si no hay registro, no se pudo leer o no hay\n"
           "tal factura, 2 si el uso es incorrecto.\n";
}

namespace {

// The help goes to standard error here, so a redirected listing never receives it.
int usage() {
    std::cerr << emitidas_help();
    return 2;
}

// "2026-12-16": four digits, "-", two, "-", two.
bool is_date(const std::string& text) {
    // The length is tested first, so that positions 4 and 7 exist: "2026-1-05" has nine characters
    // and is turned down here. Only the shape is checked, not the calendar.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) {
            return false;
        }
    }
    return true;
}

// The working folder `text` names, absolute and without a trailing "/", as entries record it
// (the folder of another machine need not exist here).
std::string folder_option(const std::string& text) {
    // The overloads with an error code don't throw for a path that can't be resolved; the text as
    // typed is then used below.
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(text, ec);
    if (!ec) {
        // This resolves links in the leading part of the path that exists and keeps the rest,
        // which lets through a folder that is absent on this machine.
        path = std::filesystem::weakly_canonical(path, ec);
    }
    std::string folder = (ec ? std::filesystem::path(text) : path).lexically_normal().string();
    // Normalizing keeps a trailing slash: "/srv/./trabajo/" becomes "/srv/trabajo/", and this loop
    // makes it "/srv/trabajo". The size test leaves the root "/" whole.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

// What is said when the SQLite journal `place` names does not exist yet.
std::string missing_journal(const facturador::JournalPlace& place) {
    if (place.kind == facturador::JournalPlace::Kind::User) {
        return "Error: Todavía no hay registro de emisiones (" + place.file.string() +
               "): se crea con la primera emisión.";
    }
    return std::string("Error: No hay registro de emisiones (") + facturador::kJournalFile +
           ") en esta carpeta.";
}

// `emitidas --resolver`: settles one unknown outcome. Exit code as run_emitidas.
int resolve(const facturador::JournalPlace& place, const facturador::Settlement& settlement) {
    const bool issued = settlement.issued;
    const std::string& number = settlement.number;
    const std::string& cae = settlement.cae;
    try {
        auto journal = facturador::open_journal(place, facturador::JournalUse::Settle);
        if (!journal) {
            std::cerr << missing_journal(place) << std::endl;
            return 1;
        }
        // The message is built from the entry the journal returns and not from the options, since
        // --cuit, --ambiente and the origin may have been left out; the user sees which invoice
        // was settled.
        const facturador::JournalEntry e = journal->resolve(settlement);
        std::cout << "Factura " << e.id << " (CUIT " << e.cuit << ", enviada " << e.sent_at
                  << " UTC" << (e.environment.empty() ? "" : ", ambiente " + e.environment) << ", "
                  << facturador::origin_text(e.machine, e.folder) << ") anotada como "
                  << (issued ? "emitida con número " + number + " y CAE " + cae +
                                   ": la próxima emisión la cuenta como ya emitida."
                             : std::string("no emitida: la próxima emisión la envía de nuevo."))
                  << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}

// `emitidas --importar CARPETA`: the folder's journal and result files into the user's or the
// shared one.
int take_in(const facturador::JournalPlace& place, const std::string& folder) {
    std::error_code ec;
    // The comparison is by file identity, so "." or a link to the working folder counts as the
    // folder itself. A folder that can't be examined gives false through ec and meets the refusal
    // below. For the other kinds of journal nothing is compared and this stays false.
    const bool own_folder =
        place.kind == facturador::JournalPlace::Kind::Folder &&
        std::filesystem::equivalent(folder, std::filesystem::current_path(), ec);
    if (place.kind == facturador::JournalPlace::Kind::Folder && !own_folder) {
        std::cerr << "Error: --importar incorpora una carpeta al registro de emisiones suyo o al "
                     "compartido, y "
                  << common::settings::key::kRegistroEmisiones.name
                  << " indica el de la carpeta de trabajo (escriba allí usuario o la dirección "
                     "postgresql://...); con el de la carpeta, solo se incorpora la carpeta de "
                     "trabajo misma."
                  << std::endl;
        return 1;
    }
    try {
        const bool shared = place.kind == facturador::JournalPlace::Kind::Shared;
        const std::size_t added =
            facturador::open_journal(place, facturador::JournalUse::TakeIn)->take_in_folder(folder);
        // Only a count of 1 takes the singular, so 0 reads "0 emisiones". The shared journal is
        // named without a file; the other two show theirs.
        std::cout << "Se incorporaron " << added << (added == 1 ? " emisión" : " emisiones")
                  << " de " << folder << " al registro de emisiones "
                  << (shared       ? std::string("compartido.")
                      : own_folder ? "de esta carpeta de trabajo (" + place.file.string() + ")."
                                   : "de este equipo (" + place.file.string() + ").")
                  << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}

} // namespace

// The form of the arguments is checked first, then the place is resolved, and the combinations for
// --importar and --resolver are checked after that. A configuration error therefore exits with 1
// before an incomplete --resolver could exit with 2.
int run_emitidas(const std::vector<std::string>& args) {
    // For these four, empty means not given: --cuit "" is the same as leaving it out.
    std::string cuit, from, to, environment;
    // Optional, because given but empty must be told apart from not given: --importar "" has to
    // end as bad usage and not as a listing.
    std::optional<std::string> resolver, number, cae, import, folder, machine;
    std::optional<bool> issued;
    bool csv = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Options of this group may be repeated, and the last value wins.
        std::string* target = arg == "--cuit"       ? &cuit
                              : arg == "--desde"    ? &from
                              : arg == "--hasta"    ? &to
                              : arg == "--ambiente" ? &environment
                                                    : nullptr;
        // Options of this group are accepted once; a repeat is bad usage, so a second --resolver
        // can't silently replace the first.
        std::optional<std::string>* value = arg == "--resolver"   ? &resolver
                                            : arg == "--numero"   ? &number
                                            : arg == "--cae"      ? &cae
                                            : arg == "--importar" ? &import
                                            : arg == "--carpeta"  ? &folder
                                            : arg == "--maquina"  ? &machine
                                                                  : nullptr;
        // The next argument is taken as the value whatever it looks like, even with a leading "-",
        // and ++i keeps the loop from reading it again as an option. An option at the end of the
        // line without its value matches no branch and ends in usage().
        if (target != nullptr && i + 1 < args.size()) {
            *target = args[++i];
        } else if (value != nullptr && i + 1 < args.size() && !value->has_value()) {
            *value = args[++i];
        } else if (arg == "--csv") {
            csv = true;
        } else if ((arg == "--emitida" || arg == "--no-emitida") && !issued) {
            // The !issued test sends a second outcome to usage(), so --emitida and --no-emitida
            // can't be combined.
            issued = arg == "--emitida";
        } else {
            return usage();
        }
    }
    if ((!from.empty() && !is_date(from)) || (!to.empty() && !is_date(to))) {
        return usage();
    }
    if (!environment.empty() && environment != facturador::kEnvironmentProduction &&
        environment != facturador::kEnvironmentTesting) {
        return usage();
    }
    facturador::JournalPlace place;
    try {
        // Where the journal lives: the process environment, then the folder's .env (a listing
        // makes no .env of its own).
        std::error_code ec;
        if (std::filesystem::exists(".env", ec)) {
            common::settings::load_env_file(true);
        }
        place = facturador::configured_journal_place();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
    // The user's and the shared journal keep many folders: each entry says where it was sent
    // from.
    const bool many_folders = place.kind != facturador::JournalPlace::Kind::Folder;
    if (import) {
        // Taking in combines with no other option: take_in receives only the place and the folder,
        // so a filter such as --cuit would otherwise be dropped without a word.
        if (resolver || issued || number || cae || folder || machine || csv || !cuit.empty() ||
            !from.empty() || !to.empty() || !environment.empty() || import->empty()) {
            return usage();
        }
        return take_in(place, *import);
    }
    // One of these options is enough to select settling, even without --resolver. A stray --numero
    // in a listing is thus bad usage instead of being ignored.
    if (resolver || issued || number || cae || folder || machine) {
        // Settling: an ID, what was found, and for an issued one its number and CAE; where it
        // was sent from when not from here.
        const bool complete =
            resolver && !resolver->empty() && issued &&
            (*issued ? number && !number->empty() && cae && !cae->empty() : !number && !cae) &&
            (!folder || !folder->empty()) && (!machine || !machine->empty());
        // An issued invoice needs both number and CAE, and one not issued may have neither:
        // --resolver 15 --no-emitida --numero 8 leaves complete false and exits with 2. --cuit and
        // --ambiente are let through, as they narrow down which entry is meant.
        if (!complete || csv || !from.empty() || !to.empty()) {
            return usage();
        }
        // The check above guarantees that resolver and issued hold values. Other omitted options
        // become empty strings, and folder_option runs only on a given folder, so an omitted one
        // stays empty instead of being turned into a path.
        const facturador::Settlement settlement{
            .id = *resolver,
            .cuit = cuit,
            .environment = environment,
            .issued = *issued,
            .number = number.value_or(""),
            .cae = cae.value_or(""),
            .origin = {.machine = machine.value_or(""),
                       .folder = folder ? folder_option(*folder) : std::string()}};
        // The values themselves are checked before the journal is opened; a problem with them
        // counts as bad usage, hence 2 and not 1.
        if (std::optional<std::string> problem = facturador::settlement_problem(settlement)) {
            std::cerr << "Error: " << *problem << std::endl;
            return 2;
        }
        return resolve(place, settlement);
    }

    // Declared outside the try, so the journal object is already gone when the output is built.
    std::vector<facturador::JournalEntry> entries;
    try {
        auto journal = facturador::open_journal(place, facturador::JournalUse::Read);
        if (!journal) {
            std::cerr << missing_journal(place) << std::endl;
            return 1;
        }
        // The four filters are strings passed by position, so swapping two of them would still
        // compile.
        entries = journal->list({cuit, from, to, environment});
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }

    // This order fixes the columns: the cells of each row below must follow it.
    std::vector<std::string> heading = {"Ambiente", "Fecha", "CUIT",   "ID",
                                        "Receptor", "Tipo",  "PtoVta", "Número",
                                        "CAE",      "Total", "Estado", "Motivo"};
    // The user's and the shared journal also say where each invoice was sent from (the reason
    // stays last: it may be long).
    if (many_folders) {
        // Inserting before the last title turns 12 columns into 14.
        heading.insert(heading.end() - 1, {"Equipo", "Carpeta"});
    }
    std::vector<std::vector<std::string>> rows;
    for (const facturador::JournalEntry& e : entries) {
        rows.push_back({e.environment, e.sent_at, e.cuit, e.id, e.receiver, e.type, e.point_of_sale,
                        e.number, e.cae, e.total, actions::shown_state(e), e.reason});
        if (many_folders) {
            // Must mirror the insertion in the heading, or cells would stand under the wrong
            // titles.
            rows.back().insert(rows.back().end() - 1, {e.machine, e.folder});
        }
    }
    std::string out;
    if (csv) {
        const common::csv::Dialect comma{',', '"'};
        auto add = [&](const std::vector<std::string>& fields) {
            // append_record is given optional cells; every field is wrapped as present, so an
            // empty one goes in as empty text and not as nullopt.
            std::vector<std::optional<std::string>> cells(fields.begin(), fields.end());
            common::csv::append_record(out, cells, comma);
        };
        add(heading);
        for (const auto& row : rows) {
            add(row);
        }
    } else {
        std::vector<size_t> widths;
        widths.reserve(heading.size());
        for (const std::string& title : heading) {
            // Widths count code points and not bytes: "Número" takes 6 columns but 7 bytes in
            // UTF-8, and byte counts would push accented text out of line.
            widths.push_back(common::text::code_points(title));
        }
        for (const auto& row : rows) {
            for (size_t i = 0; i < row.size(); ++i) {
                // widths has one entry per title, so a row must never have more cells than the
                // heading.
                widths[i] = std::max(widths[i], common::text::code_points(row[i]));
            }
        }
        auto add = [&](const std::vector<std::string>& fields) {
            std::string line;
            for (size_t i = 0; i < fields.size(); ++i) {
                line += fields[i];
                if (i + 1 < fields.size()) {
                    // The width is the largest in its column, so the unsigned subtraction can't
                    // wrap. With an 11-character CUIT in the column, the title "CUIT" gets 11 - 4
                    // + 2 = 9 spaces, the last 2 being the gap between columns.
                    line += std::string(widths[i] - common::text::code_points(fields[i]) + 2, ' ');
                }
            }
            while (!line.empty() && line.back() == ' ') { // an empty last column
                line.pop_back();
            }
            out += line + "\n";
        };
        add(heading);
        for (const auto& row : rows) {
            add(row);
        }
        // The closing count belongs to the table only, so the CSV holds nothing but heading and
        // records. An empty list prints the heading and a count of 0, and is still a success.
        out += std::to_string(entries.size()) + " emisiones" + actions::unknown_summary(entries) +
               ".\n";
    }
    std::cout << out;
    return 0;
}

} // namespace cli
