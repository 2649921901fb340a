// The pipe CSV reading and writing, the normalisation and the conversion entry points declared in
// sheet/sheet.h.

#include "sheet/sheet.h"

#include "common/csv.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/working_folder.h"
#include "sheet/detail/normalize.h"
#include "sheet/detail/xlsx.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <new>
#include <unordered_map>
#include <utility>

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

namespace {

// Builds the table record by record: the first record names the columns. A cell whose text is
// the one above it in its column shares that text (invoice lines repeat their header cells).
class PipeCsvBuilder {
public:
    void add(std::vector<std::string>& fields, std::size_t line) {
        if (!header_done_) {
            header_done_ = true;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].empty()) {
                    fields[i] = "Unnamed: " + std::to_string(i);
                }
            }
            table_.columns = mangle_duplicate_names(fields);
            table_.rows = SheetRows(table_.columns.size(), 0);
            return;
        }
        SheetRows& rows = table_.rows;
        const std::size_t width = rows.width();
        if (fields.size() > width) {
            throw common::Error("la línea " + std::to_string(line) + " tiene " +
                                std::to_string(fields.size()) + " campos y el encabezado " +
                                std::to_string(width));
        }
        const std::size_t r = rows.size();
        rows.add_row();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (is_missing_value_word(fields[i])) {
                continue;
            }
            if (r > 0 && !rows.missing(r - 1, i) && *rows.cell(r - 1, i) == fields[i]) {
                rows.set_ref(r, i, rows.ref(r - 1, i));
            } else {
                rows.set(r, i, fields[i]);
            }
        }
    }
    // Room for the rows expected once `share` (0..1] of the text has given rows(), so that
    // the cells are not moved to a larger buffer while both are held.
    void expect(double share) {
        SheetRows& rows = table_.rows;
        if (share > 0.0 && share < 1.0 && rows.size() > 0) {
            rows.reserve(static_cast<std::size_t>(static_cast<double>(rows.size()) / share * 1.05) +
                         64);
        }
    }
    SheetTable take() { return std::move(table_); }

private:
    bool header_done_ = false;
    SheetTable table_;
};

[[noreturn]] void throw_not_utf8() {
    throw common::Error("el archivo no es texto UTF-8 válido");
}

// The file at `path` read `block` bytes at a time.
class BlockReader {
public:
    BlockReader(const std::filesystem::path& path, std::size_t block)
        : path_(path), in_(path, std::ios::binary), block_(block) {
        if (!in_) {
            throw common::Error("No se pudo abrir el archivo " + path.string() + ": " +
                                common::fs::error_text(errno));
        }
    }
    // Appends up to one block to `out`; false once the file is over.
    bool append_block(std::string& out) {
        const std::size_t from = out.size();
        out.resize(from + block_);
        in_.read(out.data() + from, static_cast<std::streamsize>(block_));
        const auto got = static_cast<std::size_t>(in_.gcount());
        out.resize(from + got);
        if (in_.bad()) {
            throw common::Error("No se pudo leer el archivo " + path_.string());
        }
        return got > 0;
    }

private:
    std::filesystem::path path_;
    std::ifstream in_;
    std::size_t block_;
};

// True when the whole file at `path` is UTF-8, read block by block: each block is checked
// up to its last ASCII byte (always the end of a character), the rest with the next block.
bool file_is_utf8(const std::filesystem::path& path, std::size_t block) {
    BlockReader reader(path, block);
    std::string buffer;
    while (reader.append_block(buffer)) {
        std::size_t cut = buffer.size();
        while (cut > 0 && static_cast<unsigned char>(buffer[cut - 1]) >= 0x80) {
            --cut;
        }
        if (!common::text::is_valid_utf8(std::string_view(buffer).substr(0, cut))) {
            return false;
        }
        buffer.erase(0, cut);
    }
    return common::text::is_valid_utf8(buffer);
}

} // namespace

SheetTable _read_pipe_csv_file(const std::filesystem::path& path, std::size_t block) {
    if (!file_is_utf8(path, block)) {
        throw_not_utf8();
    }
    BlockReader file(path, block);
    PipeCsvBuilder builder;
    std::vector<std::string> fields;
    std::string buffer;
    std::size_t line = 1;
    bool more = file.append_block(buffer);
    bool first = true;
    std::error_code size_error;
    const auto file_size = std::filesystem::file_size(path, size_error);
    std::size_t read = 0; // bytes of the file consumed by complete records
    while (true) {
        bool at_end = false;
        if (more) {
            // Read ahead: the next block decides where the last record of this one ends.
            at_end = !file.append_block(buffer);
            more = !at_end;
        } else {
            at_end = true;
        }
        std::string_view text = buffer;
        std::size_t skipped = 0;
        if (first && text.size() < 3 && !at_end) {
            continue; // too short yet to tell a byte order mark
        }
        if (first) {
            const std::string_view stripped = common::text::strip_bom(text);
            skipped = text.size() - stripped.size();
            text = stripped;
            first = false;
        }
        // The file may change while it is read: every stretch is checked again.
        common::csv::Reader reader(text, common::csv::kPipe, line);
        std::size_t done = 0;
        std::size_t done_line = line;
        while (reader.next(fields)) {
            // A record that reaches the end of the bytes held may go on in the next block.
            if (!at_end && reader.offset() >= text.size()) {
                break;
            }
            if (!common::text::is_valid_utf8(text.substr(done, reader.offset() - done))) {
                throw_not_utf8();
            }
            builder.add(fields, reader.line());
            done = reader.offset();
            done_line = reader.next_line();
        }
        if (at_end) {
            break;
        }
        if (read == 0 && done > 0 && !size_error) {
            builder.expect(static_cast<double>(skipped + done) / static_cast<double>(file_size));
        }
        read += skipped + done;
        buffer.erase(0, skipped + done);
        line = done_line;
    }
    return builder.take();
}

SheetTable read_pipe_csv(std::string_view bytes) {
    if (!common::text::is_valid_utf8(bytes)) {
        throw_not_utf8();
    }
    bytes = common::text::strip_bom(bytes);
    PipeCsvBuilder builder;
    common::csv::Reader reader(bytes, common::csv::kPipe);
    std::vector<std::string> fields;
    while (reader.next(fields)) {
        builder.add(fields, reader.line());
    }
    return builder.take();
}

SheetTable load_sheet_table(const std::filesystem::path& path,
                            std::optional<ColumnRange> workbook_columns) {
    if (workbook_columns) {
        // Normalised while compact, where the header fill copies handles rather than texts: the
        // same steps as below, the very table a conversion writes.
        CompactTable compact = read_workbook(path, *workbook_columns);
        normalize_compact(compact);
        return to_sheet_table(std::move(compact));
    }
    SheetTable table = _read_pipe_csv_file(path);
    _clean_dataframe_columns(table);
    _normalize_alicuota_iva(table);
    _fill_header_columns(table);
    return table;
}

SheetTable load_pipe_csv_text(std::string_view bytes) {
    SheetTable table = read_pipe_csv(bytes);
    _clean_dataframe_columns(table);
    _normalize_alicuota_iva(table);
    _fill_header_columns(table);
    return table;
}

std::string to_pipe_csv(const SheetTable& table) {
    std::string out;
    const std::size_t width = table.columns.size();
    // The text's size when nothing needs quotes, reserved at once: a large sheet's text would
    // otherwise be copied whole each time it outgrew its buffer.
    std::size_t size = width;
    for (const std::string& name : table.columns) {
        size += name.size();
    }
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        size += width;
        for (std::size_t c = 0; c < width; ++c) {
            size += table.rows.cell(r, c).value_or(std::string_view()).size();
        }
    }
    out.reserve(size + size / 64);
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
    excel_to_csv_file(excel_path, common::working_folder::kConvertedCsv, conversion_column_range());
    return common::working_folder::kConvertedCsv;
}

} // namespace sheet
