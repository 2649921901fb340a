// The compact problem list declared in facturador/problem_list.h.

#include "facturador/problem_list.h"

#include "common/error.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace facturador {

namespace {

constexpr std::size_t kBlockSize = std::size_t{1} << 20;

// Folds the high half of a 64-bit hash into the low half, so both count in the 32 bits kept.
// Different texts may share a hash, which is why intern() also compares the texts.
std::uint32_t hash_of(std::string_view text) {
    const std::size_t h = std::hash<std::string_view>{}(text);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

} // namespace

ProblemView::operator Problem() const {
    Problem problem;
    problem.severity = severity;
    if (id) {
        problem.id = std::string(*id);
    }
    problem.row = row;
    if (column) {
        problem.column = std::string(*column);
    }
    problem.message = std::string(message);
    problem.position = position;
    return problem;
}

std::uint32_t TextPool::intern(std::string_view text) {
    const std::uint32_t hash = hash_of(text);
    // Growing before the probe keeps more than half of the slots free, so the loop below surely
    // meets a free one. It also gives the first call its 64 slots, before the mask is computed
    // from the size. With 32 entries, 64 slots become 128.
    if (entries_.size() * 2 >= slots_.size()) {
        grow_slots();
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    while (slots_[slot] != 0) {
        const Entry& entry = entries_[slots_[slot] - 1];
        if (entry.hash == hash && view(entry) == text) {
            return slots_[slot] - 1;
        }
        slot = (slot + 1) & mask;
    }
    // The limit keeps a number + 1 within 32 bits and leaves the highest value, ProblemList's
    // kNone, unused as a text number.
    if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1 ||
        text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw common::Error("la planilla tiene demasiados problemas para listarlos");
    }
    // A text goes into the last block while it fits in that block's capacity, so the block
    // never reallocates; a longer text than a block gets one of its own.
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < text.size()) {
        blocks_.emplace_back();
        // With this capacity the characters lie on the heap, so views already given out stay valid
        // when blocks_ grows and moves its string objects.
        blocks_.back().reserve(std::max(kBlockSize, text.size()));
    }
    std::string& block = blocks_.back();
    // Built before the append, while the block's size is still the offset at which the text will
    // start.
    const Entry entry{static_cast<std::uint32_t>(blocks_.size() - 1),
                      static_cast<std::uint32_t>(block.size()),
                      static_cast<std::uint32_t>(text.size()), hash};
    block.append(text);
    entries_.push_back(entry);
    slots_[slot] = static_cast<std::uint32_t>(entries_.size());
    return static_cast<std::uint32_t>(entries_.size() - 1);
}

void TextPool::grow_slots() {
    std::vector<std::uint32_t> slots(std::max<std::size_t>(64, slots_.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    // Places each entry again by its stored hash, without reading texts: the entries are all
    // different, so only a free slot is sought.
    for (std::size_t number = 0; number < entries_.size(); ++number) {
        std::size_t slot = entries_[number].hash & mask;
        while (slots[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        slots[slot] = static_cast<std::uint32_t>(number + 1);
    }
    slots_.swap(slots);
}

std::string_view TextPool::at(std::uint32_t number) const {
    return view(entries_[number]);
}

ProblemList::ProblemList(std::initializer_list<Problem> problems) {
    for (const Problem& problem : problems) {
        push_back(problem);
    }
}

void ProblemList::add(Severity severity, std::optional<std::string_view> id, std::size_t row,
                      std::optional<std::string_view> column, std::string_view message,
                      std::size_t position) {
    // Signed, since a position may lie before its row: row 10 at position 7 is kept as -3. The
    // limit on the row leaves its top bit free for the shift in the key.
    const auto offset = static_cast<std::int64_t>(position) - static_cast<std::int64_t>(row);
    if (offset < std::numeric_limits<std::int32_t>::min() ||
        offset > std::numeric_limits<std::int32_t>::max() ||
        row > (std::numeric_limits<std::uint64_t>::max() >> 1)) {
        throw common::Error("la planilla tiene demasiadas filas para listar sus problemas");
    }
    const bool warning = severity == Severity::Warning;
    // Row 5 gives key 10 as an error and 11 as a warning, so comparing keys alone puts errors
    // first within a row. The texts are interned before the record is appended: if that throws,
    // the records and the error count are unchanged.
    records_.push_back(Record{(static_cast<std::uint64_t>(row) << 1) | (warning ? 1U : 0U),
                              static_cast<std::int32_t>(offset), id ? texts_.intern(*id) : kNone,
                              column ? texts_.intern(*column) : kNone, texts_.intern(message)});
    errors_ += warning ? 0 : 1;
}

void ProblemList::push_back(const Problem& problem) {
    add(problem.severity, problem.id, problem.row, problem.column, problem.message,
        problem.position);
}

void ProblemList::set_id(std::size_t index, std::string_view id) {
    // The index must be below size(). The former ID's text stays in the pool, where other records
    // may share it.
    records_[index].id = texts_.intern(id);
}

void ProblemList::position_at_rows() {
    for (Record& record : records_) {
        record.position_offset = 0;
    }
}

ProblemView ProblemList::operator[](std::size_t index) const {
    const Record& record = records_[index];
    ProblemView view;
    view.severity = (record.key & 1U) != 0 ? Severity::Warning : Severity::Error;
    view.id = text(record.id);
    view.row = static_cast<std::size_t>(record.key >> 1);
    view.column = text(record.column);
    view.message = texts_.at(record.message);
    view.position =
        static_cast<std::size_t>(static_cast<std::int64_t>(view.row) + record.position_offset);
    return view;
}

void ProblemList::sort_by_row() {
    if (std::is_sorted(records_.begin(), records_.end(), key_less)) {
        return;
    }
    const std::size_t n = records_.size();
    // Packing needs both the key and the place to fit in 32 bits, so rows up to 2^31 - 1.
    const bool packable = n <= std::numeric_limits<std::uint32_t>::max() &&
                          std::all_of(records_.begin(), records_.end(), [](const Record& r) {
                              return r.key <= std::numeric_limits<std::uint32_t>::max();
                          });
    if (!packable) {
        // Rows beyond 2^31: the records found in row order are merged with the rest.
        const auto sorted_end = std::is_sorted_until(records_.begin(), records_.end(), key_less);
        std::stable_sort(sorted_end, records_.end(), key_less);
        // The merge takes the earlier range first on equal keys, so together with the stable sort
        // of the tail it keeps the order found.
        std::inplace_merge(records_.begin(), sorted_end, records_.end(), key_less);
        return;
    }
    // Each record's key and place in one 64-bit number: a plain sort of those is the stable
    // order, with 8 bytes per problem; then the records move in place, each cycle once.
    std::vector<std::uint64_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The place in the low half breaks ties: two problems with key 6 at places 2 and 5 sort as
        // (6, 2), then (6, 5).
        order[i] = (records_[i].key << 32) | i;
    }
    std::sort(order.begin(), order.end());
    constexpr std::uint64_t kPlace = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t i = 0; i < n; ++i) {
        // Already in place, either from the start or because an earlier cycle passed through here
        // and set the low half to its own index.
        if ((order[i] & kPlace) == i) {
            continue;
        }
        // order[j] names the record that belongs at j.
        const Record held = records_[i];
        std::size_t j = i;
        // Follows one cycle, filling each place from the one its order names, until the next
        // source is i, whose record was overwritten first and is in held. Keys 6, 2, 4 give the
        // places 1, 2, 0: record 1 moves to 0, record 2 to 1, and the held one to 2.
        while ((order[j] & kPlace) != i) {
            const auto from = static_cast<std::size_t>(order[j] & kPlace);
            records_[j] = records_[from];
            order[j] = (order[j] & ~kPlace) | j;
            j = from;
        }
        records_[j] = held;
        order[j] = (order[j] & ~kPlace) | j;
    }
}

void ProblemList::errors_first() {
    // Stable, so rows sorted beforehand stay in order within each group. The first errors()
    // records are then the errors.
    std::stable_partition(records_.begin(), records_.end(),
                          [](const Record& r) { return (r.key & 1U) == 0; });
}

} // namespace facturador
