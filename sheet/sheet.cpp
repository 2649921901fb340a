#include "sheet/sheet.h"

#include <array>
#include <new>
#include <unordered_map>
#include <utility>

#include "common/csv.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/text.h"
#include "sheet/detail/normalize.h"
#include "sheet/detail/xlsx.h"

namespace sheet {
namespace {

constexpr std::array<std::string_view, 19> kMissingWords = {
    "",     "#N/A", "#N/A N/A", "#NA",  "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
    "<NA>", "N/A",  "NA",       "NULL", "NaN",     "None",     "n/a",  "nan",  "null"};

// Adapter of SheetTable for the shared normalisation templates.
struct SheetTableView {
    SheetTable& t;
    SheetRows::Ref na = SheetRows::kMissing;
    std::size_t rows() const { return t.rows.size(); }
    std::size_t cols() const { return t.columns.size(); }
    std::vector<std::string>& names() { return t.columns; }
    bool missing(std::size_t r, std::size_t c) const { return t.rows.missing(r, c); }
    std::string_view text(std::size_t r, std::size_t c) const { return *t.rows.cell(r, c); }
    void set_text(std::size_t r, std::size_t c, std::string_view v) {
        if (v == detail::kRateNotApplicable) {
            if (na == SheetRows::kMissing) {
                na = t.rows.store(v);
            }
            t.rows.set_ref(r, c, na);
        } else {
            t.rows.set(r, c, v);
        }
    }
    void set_missing(std::size_t r, std::size_t c) { t.rows.reset(r, c); }
    void copy(std::size_t dst, std::size_t src, std::size_t c) {
        t.rows.set_ref(dst, c, t.rows.ref(src, c));
    }
};

} // namespace

bool is_missing_value_word(std::string_view text) {
    if (text.size() > 8) {
        return false;
    }
    for (std::string_view w : kMissingWords) {
        if (w == text) {
            return true;
        }
    }
    return false;
}

std::string _strip_last_numeric_suffix(std::string_view name) {
    name = common::text::trim_unicode(name);
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < name.size()) {
        bool digits = true;
        for (char c : name.substr(dot + 1)) {
            digits = digits && c >= '0' && c <= '9';
        }
        if (digits) {
            return std::string(name.substr(0, dot));
        }
    }
    return std::string(name);
}

void _clean_dataframe_columns(SheetTable& table) {
    for (std::string& name : table.columns) {
        name = _strip_last_numeric_suffix(name);
    }
}

void _normalize_alicuota_iva(SheetTable& table) {
    SheetTableView view{table};
    detail::normalize_rates(view);
}

void _fill_header_columns(SheetTable& table) {
    SheetTableView view{table};
    detail::fill_header_columns(view);
}

std::vector<std::string> mangle_duplicate_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    std::unordered_map<std::string, std::size_t> counts;
    for (const std::string& original : names) {
        std::string name = original;
        std::size_t count = counts[name];
        while (count > 0) {
            counts[name] = count + 1;
            name.push_back('.');
            name.append(std::to_string(count));
            count = counts[name];
        }
        counts[name] = count + 1;
        out.push_back(std::move(name));
    }
    return out;
}

SheetTable read_pipe_csv(std::string_view bytes) {
    if (!common::text::is_valid_utf8(bytes)) {
        throw common::Error("el archivo no es texto UTF-8 válido");
    }
    bytes = common::text::strip_bom(bytes);
    SheetTable table;
    common::csv::Reader reader(bytes, common::csv::kPipe);
    std::vector<std::string> fields;
    if (!reader.next(fields)) {
        return table;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].empty()) {
            fields[i] = "Unnamed: " + std::to_string(i);
        }
    }
    table.columns = mangle_duplicate_names(fields);
    const std::size_t width = table.columns.size();
    table.rows = SheetRows(width, 0);
    while (reader.next(fields)) {
        if (fields.size() > width) {
            throw common::Error("la línea " + std::to_string(reader.line()) + " tiene " +
                                std::to_string(fields.size()) + " campos y el encabezado " +
                                std::to_string(width));
        }
        const std::size_t r = table.rows.size();
        table.rows.add_row();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!is_missing_value_word(fields[i])) {
                table.rows.set(r, i, fields[i]);
            }
        }
    }
    return table;
}

SheetTable load_sheet_table(const std::filesystem::path& path, bool is_workbook) {
    if (is_workbook) {
        // Normalised while compact, where the header fill copies handles rather than texts: the
        // same steps as below, the very table a conversion writes.
        CompactTable compact = read_workbook(path, column_range_from_settings());
        normalize_compact(compact);
        return to_sheet_table(std::move(compact));
    }
    SheetTable table = read_pipe_csv(common::fs::read_file(path));
    _clean_dataframe_columns(table);
    _normalize_alicuota_iva(table);
    _fill_header_columns(table);
    return table;
}

std::string to_pipe_csv(const SheetTable& table) {
    std::string out;
    const std::size_t width = table.columns.size();
    if (width > 0) {
        common::csv::append_record(
            out, width, [&](std::size_t i) { return std::string_view(table.columns[i]); },
            common::csv::kPipe, true);
    }
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        common::csv::append_record(out, width, [&](std::size_t i) {
            return table.rows.cell(r, i).value_or(std::string_view());
        });
    }
    return out;
}

void write_pipe_csv(const SheetTable& table, const std::filesystem::path& path) {
    common::fs::write_file_atomic(path, to_pipe_csv(table));
}

void excel_to_csv_file(const std::filesystem::path& excel_path,
                       const std::filesystem::path& out_path, ColumnRange range) {
    try {
        CompactTable table = read_workbook(excel_path, range);
        normalize_compact(table);
        write_pipe_csv(table, out_path);
    } catch (const std::bad_alloc&) {
        throw common::Error("Error al procesar el archivo Excel: memoria insuficiente");
    } catch (const std::exception& e) {
        throw common::Error(std::string("Error al procesar el archivo Excel: ") + e.what());
    }
}

ColumnRange conversion_column_range() {
    try {
        return column_range_from_settings();
    } catch (const std::exception& e) {
        throw common::Error(std::string("Error al procesar el archivo Excel: ") + e.what());
    }
}

std::string excel_to_csv_format(const std::filesystem::path& excel_path) {
    excel_to_csv_file(excel_path, kConvertedCsv, conversion_column_range());
    return kConvertedCsv;
}

} // namespace sheet
