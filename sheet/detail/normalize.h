// The normalisation steps written once for the sheet table and the compact table (internal to the
// sheet component).

#pragma once

// The normalisation steps written once over a small table interface, so that the sheet table
// (used by the preview) and the compact table (used by the large conversion) behave alike.
//
// A Table adapter offers: rows(), cols(), names() (mutable vector of names),
// missing(r, c), text(r, c) -> string_view, set_text(r, c, string_view),
// set_missing(r, c), copy(dst_row, src_row, c).

#include "common/error.h"
#include "common/sheet_columns.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sheet::detail {

inline constexpr std::string_view kIdColumn = common::columns::kId;
inline constexpr std::string_view kRateColumn = common::columns::kAlicuotaIva;
inline constexpr std::string_view kRateNotApplicable = "N/A";

inline bool is_header_column(std::string_view name) {
    for (std::string_view h : common::columns::kHeaderFillColumns) {
        if (h == name) {
            return true;
        }
    }
    return false;
}

template <class Table> void normalize_rates(Table& t) {
    for (std::size_t c = 0; c < t.cols(); ++c) {
        if (t.names()[c] != kRateColumn) {
            continue;
        }
        for (std::size_t r = 0; r < t.rows(); ++r) {
            if (t.missing(r, c) || t.text(r, c).empty() || t.text(r, c) == "No Aplica") {
                t.set_text(r, c, kRateNotApplicable);
            }
        }
    }
}

template <class Table> void fill_header_columns(Table& t) {
    if (t.rows() == 0) {
        return;
    }
    std::vector<std::size_t> id_cols;
    std::vector<std::size_t> fill_cols;
    for (std::size_t c = 0; c < t.cols(); ++c) {
        if (t.names()[c] == kIdColumn) {
            id_cols.push_back(c);
        } else if (is_header_column(t.names()[c])) {
            fill_cols.push_back(c);
        }
    }
    if (id_cols.empty() || fill_cols.empty()) {
        return;
    }
    if (id_cols.size() > 1) {
        throw common::Error("la columna ID aparece " + std::to_string(id_cols.size()) +
                            " veces; no se pueden agrupar las filas por ID");
    }
    const std::size_t id = id_cols.front();
    // first_row[r] = first row with the same ID text, or npos for a row without ID.
    constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::vector<std::size_t> first_row(t.rows(), npos);
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(t.rows());
    for (std::size_t r = 0; r < t.rows(); ++r) {
        if (t.missing(r, id)) {
            continue;
        }
        const std::string_view text = t.text(r, id);
        // The lines of one invoice mostly follow each other: the row above often has the ID.
        if (r > 0 && first_row[r - 1] != npos && t.text(r - 1, id) == text) {
            first_row[r] = first_row[r - 1];
        } else {
            first_row[r] = seen.try_emplace(text, r).first->second;
        }
    }
    // Row by row, in the order the cells are stored.
    for (std::size_t r = 0; r < t.rows(); ++r) {
        for (std::size_t c : fill_cols) {
            if (first_row[r] == npos) {
                t.set_missing(r, c);
            } else if (first_row[r] != r) {
                t.copy(r, first_row[r], c);
            }
        }
    }
}

} // namespace sheet::detail
