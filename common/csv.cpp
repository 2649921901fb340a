// The delimited-text reader and record writer declared in common/csv.h.

#include "common/csv.h"

#include "common/text.h"

namespace common::csv {

Reader::Reader(std::string_view text, Dialect dialect, std::size_t first_line)
    : text_(text), dialect_(dialect), line_(first_line) {}

// The usual lenient CSV reading (doubled quotes, no escape character, no strict mode):
// - text after a closing quote up to the separator is appended to the field: 'ab'cd -> abcd;
// - a quote inside an unquoted field is an ordinary character: ab'cd -> ab'cd;
// - a quote that is never closed takes the rest of the text into the field;
// - a line end is "\n", "\r\n" or a lone "\r"; an empty line is skipped, while a line
//   holding '' is one empty field.
bool Reader::next(std::vector<std::string>& fields) {
    const char sep = dialect_.separator;
    const char quote = dialect_.quote;

    // Skip empty lines.
    while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) {
        if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
            ++pos_;
        }
        ++pos_;
        ++line_;
    }
    if (pos_ >= text_.size()) {
        fields.clear();
        return false;
    }
    record_line_ = line_;

    // Fields reuse the strings (and their capacity) of the previous record.
    std::size_t count = 0;
    auto new_field = [&]() -> std::string& {
        if (count < fields.size()) {
            fields[count].clear();
        } else {
            fields.emplace_back();
        }
        return fields[count++];
    };
    auto is_plain = [&](char c) { return c != sep && c != '\n' && c != '\r'; };

    enum class State { StartField, InField, InQuoted, QuoteInQuoted };
    State state = State::StartField;
    std::string* field = &new_field();
    const std::size_t size = text_.size();

    while (pos_ < size) {
        const char c = text_[pos_];
        const bool line_end = c == '\n' || c == '\r';
        if (line_end && state != State::InQuoted) {
            if (c == '\r' && pos_ + 1 < size && text_[pos_ + 1] == '\n') {
                ++pos_;
            }
            ++pos_;
            ++line_;
            fields.resize(count);
            return true;
        }
        switch (state) {
        case State::StartField:
            if (c == quote) {
                state = State::InQuoted;
                ++pos_;
            } else if (c == sep) {
                field = &new_field();
                ++pos_;
            } else {
                state = State::InField;
            }
            break;
        case State::InField: {
            if (c == sep) {
                field = &new_field();
                state = State::StartField;
                ++pos_;
                break;
            }
            std::size_t end = pos_;
            while (end < size && is_plain(text_[end])) {
                ++end;
            }
            field->append(text_.data() + pos_, end - pos_);
            pos_ = end;
            break;
        }
        case State::InQuoted: {
            if (c == quote) {
                state = State::QuoteInQuoted;
                ++pos_;
                break;
            }
            std::size_t end = pos_;
            while (end < size && text_[end] != quote) {
                const char d = text_[end];
                if (d == '\n' || (d == '\r' && !(end + 1 < size && text_[end + 1] == '\n'))) {
                    ++line_;
                }
                ++end;
            }
            field->append(text_.data() + pos_, end - pos_);
            pos_ = end;
            break;
        }
        case State::QuoteInQuoted:
            if (c == quote) {
                *field += quote;
                state = State::InQuoted;
                ++pos_;
            } else if (c == sep) {
                field = &new_field();
                state = State::StartField;
                ++pos_;
            } else {
                state = State::InField;
            }
            break;
        }
    }
    // End of text without a final line end.
    fields.resize(count);
    return true;
}

void append_field(std::string& out, std::string_view field, Dialect dialect, bool text_start) {
    const char sep = dialect.separator;
    const char quote = dialect.quote;
    const char* p = field.data();
    const char* const end = p + field.size();
    while (p < end && *p != sep && *p != quote && *p != '\r' && *p != '\n') {
        ++p;
    }
    if (p == end && !(text_start && field.starts_with(text::kUtf8Bom))) {
        out.append(field);
        return;
    }
    out += quote;
    std::size_t from = 0;
    for (std::size_t at = field.find(quote); at != std::string_view::npos;
         at = field.find(quote, at + 1)) {
        out.append(field.substr(from, at + 1 - from));
        out += quote;
        from = at + 1;
    }
    out.append(field.substr(from));
    out += quote;
}

void append_record(std::string& out, const std::vector<std::optional<std::string>>& fields,
                   Dialect dialect) {
    const bool text_start = out.empty();
    append_record(
        out, fields.size(),
        [&](std::size_t i) {
            return fields[i] ? std::string_view(*fields[i]) : std::string_view();
        },
        dialect, text_start);
}

} // namespace common::csv
