// The compact table's normalisation, its handover to a sheet table, and its pipe CSV writer.

#include "common/csv.h"
#include "common/error.h"
#include "common/fs.h"
#include "sheet/detail/normalize.h"
#include "sheet/detail/xlsx.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace sheet {
namespace {

// Adapter of CompactTable for the shared normalisation templates.
struct CompactView {
    CompactTable& t;
    TextArena::Ref na = TextArena::kNone;
    std::size_t rows() const { return t.row_count; }
    std::size_t cols() const { return t.width(); }
    std::vector<std::string>& names() { return t.columns; }
    bool missing(std::size_t r, std::size_t c) const { return t.at(r, c) == TextArena::kNone; }
    std::string_view text(std::size_t r, std::size_t c) const { return t.arena.view(t.at(r, c)); }
    void set_text(std::size_t r, std::size_t c, std::string_view v) {
        if (v == detail::kRateNotApplicable) {
            if (na == TextArena::kNone) {
                na = t.arena.add(v);
            }
            t.at(r, c) = na;
        } else {
            t.at(r, c) = t.arena.add(v);
        }
    }
    void set_missing(std::size_t r, std::size_t c) { t.at(r, c) = TextArena::kNone; }
    void copy(std::size_t dst, std::size_t src, std::size_t c) { t.at(dst, c) = t.at(src, c); }
};

} // namespace

void normalize_compact(CompactTable& table) {
    for (std::string& name : table.columns) {
        name = _strip_last_numeric_suffix(name);
    }
    CompactView view{table};
    detail::normalize_rates(view);
    detail::fill_header_columns(view);
}

SheetTable to_sheet_table(CompactTable&& table) {
    SheetTable out;
    out.columns = std::move(table.columns);
    out.rows = SheetRows(out.columns.size(), table.row_count, std::move(table.cells),
                         std::move(table.arena));
    table.row_count = 0;
    return out;
}

namespace {

// The pipe CSV's bytes that make a field quoted: "|", "'", carriage return and line feed.
constexpr std::array<bool, 256> kQuotedBytes = [] {
    std::array<bool, 256> quoted{};
    quoted[static_cast<unsigned char>(common::csv::kPipe.separator)] = true;
    quoted[static_cast<unsigned char>(common::csv::kPipe.quote)] = true;
    quoted['\r'] = true;
    quoted['\n'] = true;
    return quoted;
}();

// Writes `field` at `at` as common::csv::append_field writes it (not the first field of the
// text) and returns the end; `at` has room for 2 * size + 2 bytes.
char* put_field(char* at, std::string_view field) {
    const char* p = field.data();
    const char* const end = p + field.size();
    while (p < end && !kQuotedBytes[static_cast<unsigned char>(*p)]) {
        ++p;
    }
    if (p == end) {
        if (!field.empty()) {
            std::memcpy(at, field.data(), field.size());
        }
        return at + field.size();
    }
    const char quote = common::csv::kPipe.quote;
    *at++ = quote;
    for (const char c : field) {
        *at++ = c;
        if (c == quote) {
            *at++ = quote;
        }
    }
    *at++ = quote;
    return at;
}

} // namespace

void write_pipe_csv(const CompactTable& table, const std::filesystem::path& path) {
    constexpr std::size_t kFlushAt = 1 << 20;
    // The converted CSV is temporary: no per-file fsync.
    // Client names and CUITs: owner-only, like every file the program writes.
    common::fs::AtomicFile file(path, common::fs::Mode::OwnerOnly);
    std::string header;
    const std::size_t width = table.width();
    if (width > 0) {
        common::csv::append_record(
            header, width, [&](std::size_t i) { return std::string_view(table.columns[i]); },
            common::csv::kPipe, true);
    }
    file.write(header);
    // Rows are written straight into one buffer, with room for the longest a row can take
    // (every field quoted and every byte a doubled quote) made before the row is written.
    std::vector<char> out(kFlushAt + std::size_t{64} * 1024);
    std::size_t used = 0;
    for (std::size_t r = 0; r < table.row_count; ++r) {
        const TextArena::Ref* row = table.cells.data() + r * width;
        if (width == 1) {
            // A lone empty field is written as two quotes: the general writer knows how.
            std::string line;
            common::csv::append_record(line, 1, [&](std::size_t) {
                return row[0] == TextArena::kNone ? std::string_view() : table.arena.view(row[0]);
            });
            file.write(std::string_view(out.data(), used));
            used = 0;
            file.write(line);
            continue;
        }
        std::size_t longest = width;
        for (std::size_t i = 0; i < width; ++i) {
            if (row[i] != TextArena::kNone) {
                longest += 2 * TextArena::length(row[i]) + 2;
            }
        }
        if (out.size() - used < longest) {
            file.write(std::string_view(out.data(), used));
            used = 0;
            if (out.size() < longest) {
                out.resize(longest);
            }
        }
        char* at = out.data() + used;
        for (std::size_t i = 0; i < width; ++i) {
            if (i > 0) {
                *at++ = common::csv::kPipe.separator;
            }
            if (row[i] != TextArena::kNone) {
                at = put_field(at, table.arena.view(row[i]));
            }
        }
        *at++ = '\n';
        used = static_cast<std::size_t>(at - out.data());
        if (used >= kFlushAt) {
            file.write(std::string_view(out.data(), used));
            used = 0;
        }
    }
    file.write(std::string_view(out.data(), used));
    file.commit(common::fs::Durability::Deferred);
}

} // namespace sheet
