// quenfa-cli validar: the sheet check, printed as a table or as JSON.

#include "actions/startup.h"
#include "actions/validate_sheet.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "common/json.h"
#include "common/text.h"
#include "facturador/validation.h"
#include "sheet/sheet.h"

#include <algorithm>
#include <array>
#include <exception>
#include <iostream>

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

// one_line(text) appended to `out`.
void append_one_line(std::string& out, std::string_view text) {
    const std::size_t from = out.size();
    out += text;
    for (std::size_t i = from; i < out.size(); ++i) {
        const auto byte = static_cast<unsigned char>(out[i]);
        if (byte < 0x20 || byte == 0x7F) {
            out[i] = ' ';
        }
    }
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

// The table is printed in two passes over the problems (widths, then lines) so that a sheet
// with millions of problems is never copied into a second list of texts. Blanking the control
// characters keeps the width of a text: each is one byte and one character.
void print_validation_table(const facturador::Validation& validation, std::ostream& out) {
    const std::array<const char*, 5> heading = {"Fila", "Severidad", "ID", "Columna", "Mensaje"};
    std::array<std::size_t, 4> widths{};
    for (std::size_t c = 0; c < widths.size(); ++c) {
        widths[c] = common::text::code_points(heading[c]);
    }
    for (const facturador::ProblemView p : validation.problems) {
        widths[0] = std::max(widths[0], std::to_string(p.row).size());
        widths[1] = std::max(widths[1], common::text::code_points(severity_word(p.severity)));
        widths[2] = std::max(widths[2], p.id ? common::text::code_points(*p.id) : 1);
        widths[3] = std::max(widths[3], p.column ? common::text::code_points(*p.column) : 1);
    }
    if (!validation.problems.empty()) {
        std::string text;
        auto cell = [&](std::size_t c, std::string_view value) {
            text += value;
            text.append(widths[c] - common::text::code_points(value) + 2, ' ');
        };
        for (const char* const* h = heading.data(); h != heading.data() + 4; ++h) {
            cell(static_cast<std::size_t>(h - heading.data()), *h);
        }
        text += heading[4];
        text += '\n';
        for (const facturador::ProblemView p : validation.problems) {
            cell(0, std::to_string(p.row));
            cell(1, severity_word(p.severity));
            cell(2, p.id ? one_line(*p.id) : "-");
            cell(3, p.column ? one_line(*p.column) : "-");
            append_one_line(text, p.message);
            text += '\n';
            if (text.size() >= (1U << 16)) {
                out << text;
                text.clear();
            }
        }
        out << text;
    }
    out << plural(validation.errors(), "error", "errores") << ", "
        << plural(validation.warnings(), "advertencia", "advertencias") << " ("
        << plural(validation.invoices, "factura", "facturas") << " en "
        << plural(validation.rows, "fila", "filas") << " para facturar).\n";
}

namespace {

// The indented JSON array written one element at a time: each problem's object in the indented
// layout, pushed one level in, so that the whole array is never held as one document.
void print_json(const facturador::Validation& validation) {
    if (validation.problems.empty()) {
        std::cout << "[]\n";
        return;
    }
    std::string text = "[";
    bool first = true;
    for (const facturador::ProblemView p : validation.problems) {
        common::json::Object o;
        o.set("severidad", severity_word(p.severity));
        o.set("id", p.id ? common::json::Value(*p.id) : common::json::Value());
        o.set("fila", common::json::Value(static_cast<unsigned long long>(p.row)));
        o.set("columna", p.column ? common::json::Value(*p.column) : common::json::Value());
        o.set("mensaje", p.message);
        text += first ? "\n    " : ",\n    ";
        first = false;
        common::json::append_indented(text, common::json::Value(std::move(o)), 1);
        if (text.size() >= (1U << 16)) {
            std::cout << text;
            text.clear();
        }
    }
    text += "\n]\n";
    std::cout << text;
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
        actions::load_settings_at_start();
        if (is_workbook_path(sheet_path)) {
            sheet::SheetTable table;
            try {
                table = sheet::load_sheet_table(sheet_path, sheet::column_range_from_settings());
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
    if (const std::string unavailable = actions::journal_unavailable_text(validation);
        !unavailable.empty()) {
        // A notice, on standard error as every notice: the output stays the sheet's problems.
        std::cerr << "Advertencia: " << unavailable << '\n';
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
