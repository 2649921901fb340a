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
    Reader(std::string_view text, Dialect dialect = kPipe);

    // Fills `fields` with the next record; false at the end of the text.
    bool next(std::vector<std::string>& fields);

    // One-based line number where the record last returned by next() began.
    std::size_t line() const { return record_line_; }

private:
    std::string_view text_;
    Dialect dialect_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t record_line_ = 0;
};

// Appends one field, quoted only when it holds the separator, the quote character, "\r" or
// "\n" (inner quotes doubled).
void append_field(std::string& out, std::string_view field, Dialect dialect = kPipe);

// Appends one record and its "\n". A missing cell is an empty field; a record made of one
// empty field is written as two quote characters so that it does not read back as a blank
// line.
void append_record(std::string& out, const std::vector<std::optional<std::string>>& fields,
                   Dialect dialect = kPipe);

} // namespace common::csv
