#include "cli/console.h"

#include "common/csv.h"
#include "common/text.h"
#include "facturador/journal.h"

#include <iostream>
#include <optional>

namespace cli {

const char* emitidas_help() {
    return "Uso: quenfa-cli emitidas [--cuit C] [--desde AAAA-MM-DD] [--hasta AAAA-MM-DD]\n"
           "                         [--ambiente produccion|pruebas] [--csv]\n"
           "\n"
           "Muestra el registro de emisiones de la carpeta actual (emisiones.sqlite): ambiente\n"
           "(produccion o pruebas; vacío en las anotadas antes de que se guardara), fecha de\n"
           "envío (UTC), CUIT representado, ID, receptor, tipo, punto de venta, número, CAE,\n"
           "total y estado. Primero las de resultado desconocido (enviadas sin respuesta\n"
           "completa): verifíquelas en el servicio antes de volver a enviarlas.\n"
           "\n"
           "Opciones:\n"
           "  --cuit C         solo las del CUIT representado C\n"
           "  --desde FECHA    solo las enviadas desde esa fecha (inclusive)\n"
           "  --hasta FECHA    solo las enviadas hasta esa fecha (inclusive)\n"
           "  --ambiente A     solo las del ambiente A: produccion o pruebas\n"
           "  --csv            como CSV separado por comas\n"
           "  -h, --help       muestra esta ayuda\n"
           "\n"
           "Salida: 0 si se listó, 1 si no hay registro o no se pudo leer, 2 si el uso es\n"
           "incorrecto.\n";
}

namespace {

int usage() {
    std::cerr << emitidas_help();
    return 2;
}

// "2026-12-16": four digits, "-", two, "-", two.
bool is_date(const std::string& text) {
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

std::string shown_state(const facturador::JournalEntry& e) {
    return e.state == facturador::kStateSending ? "DESCONOCIDO (verificar)" : e.state;
}

// Display width of a UTF-8 text: one column per code point.
size_t width(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) {
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

} // namespace

int run_emitidas(const std::vector<std::string>& args) {
    std::string cuit, from, to, environment;
    bool csv = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string* target = arg == "--cuit"       ? &cuit
                              : arg == "--desde"    ? &from
                              : arg == "--hasta"    ? &to
                              : arg == "--ambiente" ? &environment
                                                    : nullptr;
        if (target != nullptr && i + 1 < args.size()) {
            *target = args[++i];
        } else if (arg == "--csv") {
            csv = true;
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

    std::vector<facturador::JournalEntry> entries;
    try {
        auto journal = facturador::Journal::open_read_only();
        if (!journal) {
            std::cerr << "Error: No hay registro de emisiones (" << facturador::kJournalFile
                      << ") en esta carpeta." << std::endl;
            return 1;
        }
        entries = journal->list(cuit, from, to, environment);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }

    const std::vector<std::string> heading = {"Ambiente", "Fecha", "CUIT",   "ID",
                                              "Receptor", "Tipo",  "PtoVta", "Número",
                                              "CAE",      "Total", "Estado"};
    std::vector<std::vector<std::string>> rows;
    for (const facturador::JournalEntry& e : entries) {
        rows.push_back({e.environment, e.sent_at, e.cuit, e.id, e.receiver, e.type, e.point_of_sale,
                        e.number, e.cae, e.total, shown_state(e)});
    }
    std::string out;
    if (csv) {
        const common::csv::Dialect comma{',', '"'};
        auto add = [&](const std::vector<std::string>& fields) {
            std::vector<std::optional<std::string>> cells(fields.begin(), fields.end());
            common::csv::append_record(out, cells, comma);
        };
        add(heading);
        for (const auto& row : rows) {
            add(row);
        }
    } else {
        std::vector<size_t> widths;
        for (const std::string& title : heading) {
            widths.push_back(width(title));
        }
        for (const auto& row : rows) {
            for (size_t i = 0; i < row.size(); ++i) {
                widths[i] = std::max(widths[i], width(row[i]));
            }
        }
        auto add = [&](const std::vector<std::string>& fields) {
            std::string line;
            for (size_t i = 0; i < fields.size(); ++i) {
                line += fields[i];
                if (i + 1 < fields.size()) {
                    line += std::string(widths[i] - width(fields[i]) + 2, ' ');
                }
            }
            out += line + "\n";
        };
        add(heading);
        for (const auto& row : rows) {
            add(row);
        }
        size_t unknown = 0;
        for (const auto& e : entries) {
            unknown += e.state == facturador::kStateSending;
        }
        out += std::to_string(entries.size()) + " emisiones";
        if (unknown > 0) {
            out += "; " + std::to_string(unknown) +
                   " con resultado desconocido: verifíquelas en el servicio antes de reenviarlas";
        }
        out += ".\n";
    }
    std::cout << out;
    return 0;
}

} // namespace cli
