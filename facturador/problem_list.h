// The problems of a sheet check, held compactly (one small record per problem, each text once) and
// read as views.

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace facturador {

// One thing to fix in a sheet before an invoice run.
struct Problem {
    enum class Severity {
        Error,   // the run would stop, or the invoicing service would surely reject the invoice
        Warning, // probably a mistake; the run and the service would go on
    };
    Severity severity = Severity::Error;
    std::optional<std::string> id;     // the invoice's ID; unset for problems of the whole sheet
    std::size_t row = 1;               // as a spreadsheet program numbers it: the header is 1
    std::optional<std::string> column; // the column to fix; unset when no single column is
    std::string message;               // Spanish, says what to fix
    // The row's position among the sheet's rows, the header being 1: the same as `row` but for
    // a pipe CSV whose cells hold line breaks. A view of the loaded sheet finds the row there.
    std::size_t position = 1;
};

// A problem as a ProblemList holds it: the same fields, its texts viewed in the list (valid
// while the list lives and is not changed). Converts to a Problem that owns its texts.
struct ProblemView {
    Problem::Severity severity = Problem::Severity::Error;
    std::optional<std::string_view> id;
    std::size_t row = 1;
    std::optional<std::string_view> column;
    std::string_view message;
    std::size_t position = 1;

    operator Problem() const; // NOLINT(google-explicit-constructor): a view reads as a value
};

// Texts kept once each: equal texts get the same number. They live one after another in
// blocks of 1 MiB (a longer text has a block of its own), so a text costs its bytes and 16
// bytes of entry, never a string of its own.
class TextPool {
public:
    // The number of `text`, adding it when new. Throws common::Error past 2^32 - 2 texts.
    std::uint32_t intern(std::string_view text);
    std::string_view at(std::uint32_t number) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::uint32_t block;
        std::uint32_t offset;
        std::uint32_t size;
        std::uint32_t hash;
    };
    std::string_view view(const Entry& entry) const {
        return std::string_view(blocks_[entry.block]).substr(entry.offset, entry.size);
    }
    void grow_slots();

    std::vector<std::string> blocks_; // each filled within its first capacity: never moves text
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_; // open addressing: entry number + 1, 0 when free
};

// An index into a list whose operator[] gives values: a random access iterator over them.
template <typename List, typename Value> class IndexIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Value;

    IndexIterator() = default;
    IndexIterator(const List* list, std::size_t at) : list_(list), at_(at) {}
    Value operator*() const { return (*list_)[at_]; }
    Value operator[](difference_type n) const {
        return (*list_)[static_cast<std::size_t>(static_cast<difference_type>(at_) + n)];
    }
    IndexIterator& operator++() {
        ++at_;
        return *this;
    }
    IndexIterator operator++(int) {
        IndexIterator was = *this;
        ++at_;
        return was;
    }
    IndexIterator& operator--() {
        --at_;
        return *this;
    }
    IndexIterator operator--(int) {
        IndexIterator was = *this;
        --at_;
        return was;
    }
    IndexIterator& operator+=(difference_type n) {
        at_ = static_cast<std::size_t>(static_cast<difference_type>(at_) + n);
        return *this;
    }
    IndexIterator& operator-=(difference_type n) { return *this += -n; }
    friend IndexIterator operator+(IndexIterator it, difference_type n) { return it += n; }
    friend IndexIterator operator+(difference_type n, IndexIterator it) { return it += n; }
    friend IndexIterator operator-(IndexIterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const IndexIterator& a, const IndexIterator& b) {
        return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const IndexIterator& a, const IndexIterator& b) {
        return a.at_ == b.at_;
    }
    friend auto operator<=>(const IndexIterator& a, const IndexIterator& b) {
        return a.at_ <=> b.at_;
    }

private:
    const List* list_ = nullptr;
    std::size_t at_ = 0;
};

// The problems of a sheet, compact: each one is a record of 24 bytes (row and severity, its
// position as an offset from the row, and the numbers of its ID, column and message in one
// TextPool), so the million problems of a sheet wrong on every row share their few texts:
// the same message, column and ID are kept once. Read as a list of ProblemView.
class ProblemList {
public:
    using Severity = Problem::Severity;
    using const_iterator = IndexIterator<ProblemList, ProblemView>;
    using iterator = const_iterator;
    using value_type = ProblemView;

    ProblemList() = default;
    ProblemList(std::initializer_list<Problem> problems);

    // Appends a problem. Throws common::Error when its position is more than 2^31 rows away
    // from its row (no sheet that fits in memory comes near).
    void add(Severity severity, std::optional<std::string_view> id, std::size_t row,
             std::optional<std::string_view> column, std::string_view message,
             std::size_t position);
    void add(Severity severity, std::optional<std::string_view> id, std::size_t row,
             std::optional<std::string_view> column, std::string_view message) {
        add(severity, id, row, column, message, row);
    }
    void push_back(const Problem& problem);
    void set_id(std::size_t index, std::string_view id);
    // Every problem's position becomes its row.
    void position_at_rows();

    ProblemView operator[](std::size_t index) const;
    ProblemView front() const { return (*this)[0]; }
    ProblemView back() const { return (*this)[records_.size() - 1]; }
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, records_.size()}; }
    std::size_t errors() const { return errors_; }
    std::size_t warnings() const { return records_.size() - errors_; }

    // Sorted by row; within a row errors come first, then the order in which they were found.
    // The records move in place; the extra memory is 8 bytes per problem.
    void sort_by_row();
    // Every error first, then every warning, each in the order they had.
    void errors_first();

private:
    struct Record {
        std::uint64_t key; // row << 1, plus 1 for a warning: the order of sort_by_row
        std::int32_t position_offset;
        std::uint32_t id;
        std::uint32_t column;
        std::uint32_t message;
    };
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};
    static bool key_less(const Record& a, const Record& b) { return a.key < b.key; }
    std::optional<std::string_view> text(std::uint32_t number) const {
        if (number == kNone) {
            return std::nullopt;
        }
        return texts_.at(number);
    }

    TextPool texts_;
    // A deque grows without moving what it holds: a sheet may have millions of problems.
    std::deque<Record> records_;
    std::size_t errors_ = 0;
};

} // namespace facturador
