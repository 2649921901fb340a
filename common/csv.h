// Delimited text (the pipe CSV and its dialects): a record reader over text in memory and the one
// record writer.

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::csv {

// Separator and quote character of a delimited text. The pipe CSV is {'|', '\''}.
struct Dialect {
    char separator = '|';
    char quote = '\'';
};

inline constexpr Dialect kPipe{'|', '\''};

// Reads records from delimited text held in memory. A quoted field may hold the separator,
// line breaks and doubled quotes; lines end in "\n" or "\r\n"; blank lines are skipped.
class Reader {
public:
    // `first_line`: the line number of the text's first line (a text that continues another).
    Reader(std::string_view text, Dialect dialect = kPipe, std::size_t first_line = 1);

    // Fills `fields` with the next record; false at the end of the text.
    bool next(std::vector<std::string>& fields);

    // One-based line number where the record last returned by next() began.
    std::size_t line() const { return record_line_; }
    // Where the reading stands: the offset in the text and the line number there.
    std::size_t offset() const { return pos_; }
    std::size_t next_line() const { return line_; }

private:
    std::string_view text_;
    Dialect dialect_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t record_line_ = 0;
};

// Appends one field, quoted only when it holds the separator, the quote character, "\r" or
// "\n" (inner quotes doubled). With `text_start` the field begins the whole text, where a
// reader would take a leading byte order mark for the text's own and drop it, so a field that
// begins with U+FEFF is quoted as well: "\xEF\xBB\xBFID" -> "'\xEF\xBB\xBFID'".
void append_field(std::string& out, std::string_view field, Dialect dialect = kPipe,
                  bool text_start = false);

// Appends one record of `count` fields and its "\n"; field_at(i) gives the text of field i
// (a missing cell is the empty text). A record made of one empty field is written as two
// quote characters so that it does not read back as a blank line. `text_start`: the record
// begins the whole text (see append_field).
template <class FieldAt>
void append_record(std::string& out, std::size_t count, FieldAt&& field_at, Dialect dialect = kPipe,
                   bool text_start = false) {
    if (count == 1) {
        const std::string_view only = field_at(std::size_t{0});
        if (only.empty()) {
            out += dialect.quote;
            out += dialect.quote;
            out += '\n';
            return;
        }
        append_field(out, only, dialect, text_start);
        out += '\n';
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += dialect.separator;
        }
        append_field(out, field_at(i), dialect, text_start && i == 0);
    }
    out += '\n';
}

// The same for a record held as cells (nullopt is a missing cell); the record begins the
// whole text when `out` is empty.
void append_record(std::string& out, const std::vector<std::optional<std::string>>& fields,
                   Dialect dialect = kPipe);

} // namespace common::csv
