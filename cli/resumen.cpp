// quenfa-cli resumen: the preview's counts and sales summaries of a sheet.

#include "actions/preview_data.h"
#include "actions/startup.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "common/json.h"
#include "common/text.h"
#include "sheet/preview.h"
#include "sheet/summaries.h"

#include <algorithm>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

const char* resumen_help() {
    return "Uso: quenfa-cli resumen PLANILLA [--json]\n"
           "\n"
           "Carga PLANILLA (un CSV separado por \"|\" o un libro .xlsx) como \"Previsualizar\n"
           "Datos\", deja las filas marcadas \"si\" en Facturar y muestra los conteos y los\n"
           "tres resúmenes de ventas: por representado, por representado y tipo de\n"
           "comprobante, y por cliente.\n"
           "\n"
           "Opciones:\n"
           "  --json           un objeto JSON con los tres resúmenes\n"
           "  -h, --help       muestra esta ayuda\n"
           "\n"
           "Salida: 0 si se mostró, 1 si la planilla no se pudo cargar o no tiene filas\n"
           "para mostrar, 2 si el uso es incorrecto.\n";
}

namespace {

struct Section {
    const char* heading;
    sheet::SummaryTable sheet::Summaries::*summary;
};

const Section kSections[] = {
    {"Resumen por Representado", &sheet::Summaries::by_representado},
    {"Resumen por Representado y Tipo de Comprobante", &sheet::Summaries::by_representado_and_type},
    {"Resumen por Cliente", &sheet::Summaries::by_client},
};

common::json::Value cell_json(const sheet::SummaryCell& cell) {
    if (const auto* text = std::get_if<std::string>(&cell)) {
        return common::json::Value(*text);
    }
    if (const auto* real = std::get_if<double>(&cell)) {
        return common::json::Value(*real);
    }
    if (const auto* whole = std::get_if<long long>(&cell)) {
        return common::json::Value(*whole);
    }
    return common::json::Value();
}

// The object of the three summaries in the indented layout, written a row at a time (each
// row's object pushed two levels in), so that the whole document is never held: the client
// summary of a large sheet has hundreds of thousands of rows.
void write_summaries_json(const sheet::Summaries& summaries, std::ostream& os) {
    std::string text = "{";
    bool first_section = true;
    for (const Section& section : kSections) {
        const sheet::SummaryTable& summary = summaries.*section.summary;
        text += first_section ? "\n    " : ",\n    ";
        first_section = false;
        text += common::json::write_indented(common::json::Value(section.heading));
        text += ": ";
        if (summary.rows.empty()) {
            text += "[]";
            continue;
        }
        text += "[";
        bool first_row = true;
        for (const auto& row : summary.rows) {
            common::json::Object object;
            for (std::size_t c = 0; c < summary.columns.size(); ++c) {
                object.set(summary.columns[c], cell_json(row[c]));
            }
            text += first_row ? "\n        " : ",\n        ";
            first_row = false;
            common::json::append_indented(text, common::json::Value(std::move(object)), 2);
            if (text.size() >= (1U << 16)) {
                os << text;
                text.clear();
            }
        }
        text += "\n    ]";
    }
    text += first_section ? "}\n" : "\n}\n";
    os << text;
}

// Columns padded to their widest text (in characters), two blanks apart; amounts and counts
// right-aligned, texts left-aligned; no blanks at the end of a line. Two passes over the
// summary (widths, then lines), so that its texts are never all held at once.
void write_aligned_table(const sheet::SummaryTable& summary, std::ostream& os) {
    const std::size_t columns = summary.columns.size();
    auto text_at = [&](std::size_t line, std::size_t c) {
        return line == 0 ? summary.columns[c] : sheet::summary_display_text(summary, line - 1, c);
    };
    std::vector<std::size_t> widths(columns, 0);
    std::vector<bool> right(columns, false);
    for (std::size_t c = 0; c < columns; ++c) {
        for (std::size_t line = 0; line <= summary.rows.size(); ++line) {
            widths[c] = std::max(widths[c], common::text::code_points(text_at(line, c)));
        }
        right[c] = sheet::is_summary_number_column(summary.columns[c]) ||
                   summary.columns[c] == sheet::kColUnicas;
    }
    std::string out;
    std::string text;
    for (std::size_t line = 0; line <= summary.rows.size(); ++line) {
        text.clear();
        for (std::size_t c = 0; c < columns; ++c) {
            const std::string cell = text_at(line, c);
            const std::string pad(widths[c] - common::text::code_points(cell), ' ');
            if (c > 0) {
                text += "  ";
            }
            text += right[c] ? pad + cell : cell + pad;
        }
        while (!text.empty() && text.back() == ' ') {
            text.pop_back();
        }
        out += text;
        out += '\n';
        if (out.size() >= (1U << 16)) {
            os << out;
            out.clear();
        }
    }
    os << out;
}

std::string counts_text(const actions::PreviewData& data, const sheet::PreviewCounts& counts) {
    std::string out = "Archivo: " + data.source_name + "\n";
    if (data.filter.has_column && data.filter.filtered > 0) {
        out += "Se filtraron " + std::to_string(data.filter.filtered) +
               " registros sin 'Facturar' = SI\n";
    }
    out += "Total registros: " + std::to_string(counts.rows) + "\n";
    out += "Columnas: " + std::to_string(counts.columns) + "\n";
    if (counts.unique_ids) {
        out += "Facturas únicas: " + std::to_string(*counts.unique_ids) + "\n";
    }
    if (counts.unique_cbte_types) {
        out += "Tipos de Cbte: " + std::to_string(*counts.unique_cbte_types) + "\n";
    }
    return out;
}

void write_summaries_text(const std::string& counts, const sheet::Summaries& summaries,
                          std::ostream& os) {
    os << counts;
    for (const Section& section : kSections) {
        os << "\n" << section.heading << "\n";
        const sheet::SummaryTable& summary = summaries.*section.summary;
        if (summary.empty()) {
            os << "No hay datos suficientes para generar este resumen\n";
        } else {
            write_aligned_table(summary, os);
        }
    }
}

} // namespace

// quenfa-cli resumen PLANILLA [--json]: the sheet loaded and filtered as "Previsualizar Datos"
// does (a workbook when the name ends in ".xlsx" in any case, with the column range of the
// settings in `.env` when it exists), then the counts and the three sales summaries.
int run_resumen(const std::vector<std::string>& args) {
    bool json = false;
    std::string path;
    for (const std::string& arg : args) {
        if (arg == "--json" && !json) {
            json = true;
        } else if (path.empty() && !arg.empty() && arg.rfind("--", 0) != 0) {
            path = arg;
        } else {
            path.clear();
            break;
        }
    }
    if (path.empty()) {
        std::cerr << "Uso: quenfa-cli resumen PLANILLA [--json]\n";
        return 2;
    }
    ConsoleDialogs dialogs(false);
    std::optional<actions::PreviewData> data;
    try {
        actions::load_settings_at_start();
        data = actions::load_preview_data(path, is_workbook_path(path), dialogs);
    } catch (const std::exception& e) {
        dialogs.notice(common::NoticeKind::Error, "Error", e.what());
    }
    if (!data) {
        return 1;
    }
    // The summaries keep their own texts: the sheet goes before they are written out.
    const std::string counts =
        json ? std::string() : counts_text(*data, sheet::count_preview(data->table));
    sheet::keep_summary_columns(data->table);
    const sheet::Summaries summaries = sheet::build_summaries(data->table);
    data.reset();
    if (json) {
        write_summaries_json(summaries, std::cout);
    } else {
        write_summaries_text(counts, summaries, std::cout);
    }
    std::cout << std::flush;
    return 0;
}

} // namespace cli
