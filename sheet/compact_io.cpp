#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/csv.h"
#include "common/error.h"
#include "common/fs.h"
#include "sheet/normalize.h"
#include "sheet/xlsx.h"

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

// A file written through a buffer into a temporary name and renamed over the target at the
// end; the temporary file is removed when anything fails.
class StreamedFile {
public:
    explicit StreamedFile(std::filesystem::path path) : path_(std::move(path)) {
        tmp_ = path_;
        tmp_ += ".tmp-" + std::to_string(::getpid());
        fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            fail(errno);
        }
    }
    ~StreamedFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!committed_) {
            ::unlink(tmp_.c_str());
        }
    }
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail(errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void commit() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            fail(errno);
        }
        if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
            fail(errno);
        }
        committed_ = true;
    }

private:
    [[noreturn]] void fail(int err) {
        throw common::Error("no se pudo escribir el archivo " + path_.string() + ": " +
                            common::fs::error_text(err));
    }
    std::filesystem::path path_, tmp_;
    int fd_ = -1;
    bool committed_ = false;
};

// One pipe CSV record; a record made of one empty field is written as "''" so that it does
// not read back as a blank line.
template <class Field> void append_row(std::string& out, std::size_t n, Field field) {
    if (n == 1 && field(0).empty()) {
        out += "''\n";
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            out += '|';
        }
        common::csv::append_field(out, field(i), common::csv::kPipe);
    }
    out += '\n';
}

} // namespace

void normalize_compact(CompactTable& table) {
    for (std::string& name : table.columns) {
        name = _strip_last_numeric_suffix(name);
    }
    CompactView view{table};
    detail::normalize_rates(view);
    detail::fill_header_columns(view);
}

SheetTable to_sheet_table(const CompactTable& table) {
    SheetTable out;
    out.columns = table.columns;
    out.rows.reserve(table.row_count);
    for (std::size_t r = 0; r < table.row_count; ++r) {
        std::vector<Cell> row(table.width());
        for (std::size_t c = 0; c < table.width(); ++c) {
            TextArena::Ref ref = table.at(r, c);
            if (ref != TextArena::kNone) {
                row[c] = std::string(table.arena.view(ref));
            }
        }
        out.rows.push_back(std::move(row));
    }
    return out;
}

void write_pipe_csv(const CompactTable& table, const std::filesystem::path& path) {
    constexpr std::size_t kFlushAt = 1 << 20;
    StreamedFile file(path);
    std::string out;
    out.reserve(kFlushAt + 64 * 1024);
    const std::size_t width = table.width();
    if (width > 0) {
        append_row(out, width, [&](std::size_t i) { return std::string_view(table.columns[i]); });
    }
    for (std::size_t r = 0; r < table.row_count; ++r) {
        const TextArena::Ref* row = table.cells.data() + r * width;
        append_row(out, width, [&](std::size_t i) {
            return row[i] == TextArena::kNone ? std::string_view() : table.arena.view(row[i]);
        });
        if (out.size() >= kFlushAt) {
            file.write(out);
            out.clear();
        }
    }
    file.write(out);
    file.commit();
}

} // namespace sheet
