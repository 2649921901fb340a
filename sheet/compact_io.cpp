#include "common/csv.h"
#include "common/error.h"
#include "common/fs.h"
#include "sheet/detail/normalize.h"
#include "sheet/detail/xlsx.h"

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

void write_pipe_csv(const CompactTable& table, const std::filesystem::path& path) {
    constexpr std::size_t kFlushAt = 1 << 20;
    // The converted CSV is temporary: no per-file fsync.
    // Client names and CUITs: owner-only, like every file the program writes.
    common::fs::AtomicFile file(path, common::fs::Mode::OwnerOnly);
    std::string out;
    out.reserve(kFlushAt + std::size_t{64} * 1024);
    const std::size_t width = table.width();
    if (width > 0) {
        common::csv::append_record(
            out, width, [&](std::size_t i) { return std::string_view(table.columns[i]); },
            common::csv::kPipe, true);
    }
    for (std::size_t r = 0; r < table.row_count; ++r) {
        const TextArena::Ref* row = table.cells.data() + r * width;
        common::csv::append_record(out, width, [&](std::size_t i) {
            return row[i] == TextArena::kNone ? std::string_view() : table.arena.view(row[i]);
        });
        if (out.size() >= kFlushAt) {
            file.write(out);
            out.clear();
        }
    }
    file.write(out);
    file.commit(common::fs::Durability::Deferred);
}

} // namespace sheet
