// The sheet table's rows (sheet::SheetRows): one handle per cell into the text arena.

#include "sheet/sheet.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sheet {

// Cells lie row after row in one flat vector: cell c of row r is cells_[r * width_ + c].
SheetRows::SheetRows(std::size_t width, std::size_t count)
    : width_(width), count_(count), cells_(width * count, kMissing) {}

// The widest row sets the width before any row is added, because add_row drops cells beyond
// width_. Rows of 1 and 3 cells give width 3 and six handles, two of them kMissing.
SheetRows::SheetRows(const std::vector<std::vector<Cell>>& rows) {
    for (const auto& row : rows) {
        width_ = std::max(width_, row.size());
    }
    cells_.reserve(width_ * rows.size());
    for (const auto& row : rows) {
        add_row(row);
    }
}

// The handles must belong to the arena passed with them, since they are taken over without being
// stored again.
SheetRows::SheetRows(std::size_t width, std::size_t count, std::vector<Ref> cells, TextArena arena)
    : width_(width), count_(count), cells_(std::move(cells)), arena_(std::move(arena)) {
    // A short vector is padded with missing cells and a long one is cut, so width_ * count_
    // handles exist afterwards.
    cells_.resize(width_ * count_, kMissing);
}

CellView SheetRows::Row::at(std::size_t c) const {
    if (c >= size()) {
        throw std::out_of_range("SheetRows::Row::at");
    }
    return (*this)[c];
}

bool SheetRows::Row::operator==(const std::vector<Cell>& cells) const {
    if (cells.size() != size()) {
        return false;
    }
    for (std::size_t c = 0; c < cells.size(); ++c) {
        if ((*this)[c] != cells[c]) {
            return false;
        }
    }
    return true;
}

std::vector<Cell> SheetRows::Row::cells() const {
    // Texts are copied out of the table; a missing cell keeps the default, empty Cell.
    std::vector<Cell> out(size());
    for (std::size_t c = 0; c < size(); ++c) {
        if (const CellView cell = (*this)[c]) {
            out[c] = std::string(*cell);
        }
    }
    return out;
}

SheetRows::Row SheetRows::at(std::size_t r) const {
    if (r >= count_) {
        throw std::out_of_range("SheetRows::at");
    }
    return (*this)[r];
}

SheetRows::Ref SheetRows::store(std::string_view text) {
    if (text.size() <= TextArena::kBlockSize) {
        return arena_.add(text);
    }
    // Only a pipe CSV can hold a text this long (a workbook's cells are bounded far below).
    large_.emplace_back(text);
    // Handles from kReserved upwards index large_, so the first long text gets kReserved itself.
    return TextArena::kReserved + (large_.size() - 1);
}

void SheetRows::add_row() {
    cells_.resize(cells_.size() + width_, kMissing);
    ++count_;
}

void SheetRows::add_row(const std::vector<Cell>& cells) {
    if (count_ == 0 && width_ == 0) {
        width_ = cells.size();
    }
    // Taken before add_row() grows the vector, this is the index of the new row's first cell.
    const std::size_t at = cells_.size();
    add_row();
    for (std::size_t c = 0; c < cells.size() && c < width_; ++c) {
        if (cells[c]) {
            cells_[at + c] = store(*cells[c]);
        }
    }
}

void SheetRows::copy_row(std::size_t to, std::size_t from) {
    // Only handles are copied, so both rows then refer to the same stored texts. Both rows must
    // already exist.
    std::copy_n(cells_.begin() + static_cast<std::ptrdiff_t>(from * width_), width_,
                cells_.begin() + static_cast<std::ptrdiff_t>(to * width_));
}

void SheetRows::truncate(std::size_t count) {
    if (count < count_) {
        count_ = count;
        cells_.resize(count_ * width_);
    }
}

// The columns must be in ascending order without repeats, each below width_; otherwise a handle
// could be overwritten before it is read. With width 4 and columns {1, 3}, row 1 takes its handles
// from 5 and 7 and puts them at 2 and 3.
void SheetRows::keep_columns(const std::vector<std::size_t>& columns) {
    // Cell k of row r moves to r * kept + k, never after where it was: in place, row by row.
    const std::size_t kept = columns.size();
    for (std::size_t r = 0; r < count_; ++r) {
        for (std::size_t k = 0; k < kept; ++k) {
            cells_[r * kept + k] = cells_[r * width_ + columns[k]];
        }
    }
    // The loop still reads with the old width, so width_ changes only after it.
    width_ = kept;
    cells_.resize(count_ * width_);
    cells_.shrink_to_fit();
}

bool SheetRows::operator==(const SheetRows& other) const {
    // Two tables without rows are equal whatever their widths.
    if (count_ != other.count_ || (count_ > 0 && width_ != other.width_)) {
        return false;
    }
    for (std::size_t r = 0; r < count_; ++r) {
        for (std::size_t c = 0; c < width_; ++c) {
            // Texts are compared, not handles, because the same text may have a different handle
            // in each table.
            if (cell(r, c) != other.cell(r, c)) {
                return false;
            }
        }
    }
    return true;
}

bool SheetRows::operator==(const std::vector<std::vector<Cell>>& rows) const {
    if (rows.size() != count_) {
        return false;
    }
    for (std::size_t r = 0; r < count_; ++r) {
        if (!((*this)[r] == rows[r])) {
            return false;
        }
    }
    return true;
}

} // namespace sheet
