#include "cli/console.h"

#include <algorithm>
#include <array>
#include <exception>
#include <iostream>

#include "actions/validate_sheet.h"
#include "common/json.h"
#include "common/settings.h"
#include "common/text.h"
#include "facturador/validation.h"
#include "sheet/sheet.h"

namespace cli {

const char* validar_help() {
    return "Uso: quenfa-cli validar PLANILLA [--json]\n"
           "\n"
           "Revisa PLANILLA (un CSV separado por \"|\" o un libro .xlsx) sin enviar nada y\n"
           "muestra cada problema con su fila y columna: errores (la emisión se detendría o el\n"
           "servicio la rechazaría) y advertencias (probables equivocaciones).\n"
           "\n"
           "Opciones:\n"
           "  --json           los problemas como un arreglo JSON\n"
           "  -h, --help       muestra esta ayuda\n"
           "\n"
           "Salida: 0 sin errores (con o sin advertencias), 1 con errores o si la planilla no\n"
           "se pudo leer, 2 si el uso es incorrecto.\n";
}

namespace {

using facturador::Problem;

int usage() {
    std::cerr << validar_help();
    return 2;
}

const char* severity_word(Problem::Severity severity) {
    return severity == Problem::Severity::Error ? "error" : "advertencia";
}

// A cell text made safe for one table line on a terminal: control characters (line breaks,
// escape sequences) become blanks.
std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = ' ';
        }
    }
    return out;
}

// Width in characters (code points) of UTF-8 text.
std::size_t width(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

void print_validation_table(const facturador::Validation& validation, std::ostream& out) {
    struct Line {
        std::array<std::string, 5> cells;
    };
    std::vector<Line> lines;
    lines.push_back(Line{{"Fila", "Severidad", "ID", "Columna", "Mensaje"}});
    for (const Problem& p : validation.problems) {
        lines.push_back(
            Line{{std::to_string(p.row), severity_word(p.severity), p.id ? one_line(*p.id) : "-",
                  p.column ? one_line(*p.column) : "-", one_line(p.message)}});
    }
    std::array<std::size_t, 4> widths{};
    for (const Line& line : lines) {
        for (std::size_t c = 0; c < widths.size(); ++c) {
            widths[c] = std::max(widths[c], width(line.cells[c]));
        }
    }
    if (!validation.problems.empty()) {
        for (const Line& line : lines) {
            std::string text;
            for (std::size_t c = 0; c < widths.size(); ++c) {
                text += line.cells[c];
                text.append(widths[c] - width(line.cells[c]) + 2, ' ');
            }
            text += line.cells[4];
            out << text << '\n';
        }
    }
    out << plural(validation.errors(), "error", "errores") << ", "
        << plural(validation.warnings(), "advertencia", "advertencias") << " ("
        << plural(validation.invoices, "factura", "facturas") << " en "
        << plural(validation.rows, "fila", "filas") << " para facturar).\n";
}

namespace {

void print_json(const facturador::Validation& validation) {
    common::json::Array array;
    for (const Problem& p : validation.problems) {
        common::json::Object o;
        o.set("severidad", severity_word(p.severity));
        o.set("id", p.id ? common::json::Value(*p.id) : common::json::Value());
        o.set("fila", common::json::Value(static_cast<unsigned long long>(p.row)));
        o.set("columna", p.column ? common::json::Value(*p.column) : common::json::Value());
        o.set("mensaje", p.message);
        array.emplace_back(std::move(o));
    }
    std::cout << common::json::write_indented(common::json::Value(std::move(array))) << '\n';
}

} // namespace

// The workbook goes through the same conversion as "Generar Facturas" (column range from the
// settings: `.env` is loaded when it exists, never created); the pipe CSV it gives, or the
// pipe CSV named, is then read and built the way the invoice run would.
int run_validar(const std::vector<std::string>& args) {
    bool json = false;
    std::string sheet_path;
    for (const std::string& arg : args) {
        if (arg == "--json") {
            json = true;
        } else if (arg.empty() || (arg[0] == '-' && arg != "-") || !sheet_path.empty()) {
            return usage();
        } else {
            sheet_path = arg;
        }
    }
    if (sheet_path.empty()) {
        return usage();
    }

    facturador::Validation validation;
    try {
        common::settings::load_env_file(true);
        if (is_workbook_path(sheet_path)) {
            sheet::SheetTable table;
            try {
                table = sheet::load_sheet_table(sheet_path, true);
            } catch (const std::exception& e) {
                throw common::Error(std::string("Error al procesar el archivo Excel: ") + e.what());
            }
            validation = actions::validate_workbook_table(table);
        } else {
            validation = actions::validate_sheet_file(sheet_path);
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    if (json) {
        print_json(validation);
    } else {
        print_validation_table(validation, std::cout);
    }
    std::cout.flush();
    return validation.errors() > 0 ? 1 : 0;
}

} // namespace cli
