#include "common/csv.h"

namespace common::csv {

Reader::Reader(std::string_view text, Dialect dialect) : text_(text), dialect_(dialect) {}

// The states follow Python's csv reader (doublequote on, strict off, no escape character):
// - text after a closing quote up to the separator is appended to the field: 'ab'cd -> abcd;
// - a quote inside an unquoted field is an ordinary character: ab'cd -> ab'cd;
// - a quote that is never closed takes the rest of the text into the field;
// - a line end is "\n", "\r\n" or a lone "\r"; an empty line is skipped, while a line
//   holding '' is one empty field.
bool Reader::next(std::vector<std::string>& fields) {
    fields.clear();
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
        return false;
    }
    record_line_ = line_;

    enum class State { StartField, InField, InQuoted, QuoteInQuoted };
    State state = State::StartField;
    std::string field;

    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        const bool line_end = c == '\n' || c == '\r';
        if (line_end && state != State::InQuoted) {
            fields.push_back(std::move(field));
            if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
                ++pos_;
            }
            ++pos_;
            ++line_;
            return true;
        }
        switch (state) {
        case State::StartField:
            if (c == quote) {
                state = State::InQuoted;
            } else if (c == sep) {
                fields.push_back(std::string());
            } else {
                field += c;
                state = State::InField;
            }
            break;
        case State::InField:
            if (c == sep) {
                fields.push_back(std::move(field));
                field.clear();
                state = State::StartField;
            } else {
                field += c;
            }
            break;
        case State::InQuoted:
            if (c == quote) {
                state = State::QuoteInQuoted;
            } else {
                if (c == '\n' ||
                    (c == '\r' && !(pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n'))) {
                    ++line_;
                }
                field += c;
            }
            break;
        case State::QuoteInQuoted:
            if (c == quote) {
                field += quote;
                state = State::InQuoted;
            } else if (c == sep) {
                fields.push_back(std::move(field));
                field.clear();
                state = State::StartField;
            } else {
                field += c;
                state = State::InField;
            }
            break;
        }
        ++pos_;
    }
    // End of text without a final line end.
    fields.push_back(std::move(field));
    return true;
}

void append_field(std::string& out, std::string_view field, Dialect dialect) {
    bool needs_quotes = false;
    for (char c : field) {
        if (c == dialect.separator || c == dialect.quote || c == '\r' || c == '\n') {
            needs_quotes = true;
            break;
        }
    }
    if (!needs_quotes) {
        out.append(field);
        return;
    }
    out += dialect.quote;
    for (char c : field) {
        if (c == dialect.quote) {
            out += dialect.quote;
        }
        out += c;
    }
    out += dialect.quote;
}

void append_record(std::string& out, const std::vector<std::optional<std::string>>& fields,
                   Dialect dialect) {
    if (fields.size() == 1 && (!fields[0] || fields[0]->empty())) {
        out += dialect.quote;
        out += dialect.quote;
        out += '\n';
        return;
    }
    bool first = true;
    for (const auto& field : fields) {
        if (!first) {
            out += dialect.separator;
        }
        first = false;
        if (field) {
            append_field(out, *field, dialect);
        }
    }
    out += '\n';
}

} // namespace common::csv
