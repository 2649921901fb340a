#include "common/csv.h"

namespace common::csv {

Reader::Reader(std::string_view text, Dialect dialect) : text_(text), dialect_(dialect) {}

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
