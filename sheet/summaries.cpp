// The sales summaries declared in sheet/summaries.h, ranked through packed 64-bit keys.

#include "sheet/summaries.h"

#include "common/numbers.h"
#include "common/sheet_columns.h"
#include "common/text.h"
#include "sheet/detail/code_points.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace sheet {

namespace {

namespace col = common::columns;

// The ASCII space belongs to category ZS too, so callers must settle ASCII characters before they
// ask here.
bool is_removed_category(utf8proc_int32_t cp) {
    switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
        return true;
    default:
        return false;
    }
}

// Compensated summation, terms in the order they are added.
struct KahanSum {
    double sum = 0.0;
    double compensation = 0.0;
    void add(double value) {
        // The part lost by the previous addition is put back into the new term first. With sum
        // 1e16, adding 1 leaves the sum unchanged and sets compensation to -1; adding 1 again
        // makes y 2, and the sum becomes 1e16 + 2.
        const double y = value - compensation;
        const double t = sum + y;
        // Algebraically this is zero, so the order of operations matters: a build that lets the
        // compiler reassociate floating-point arithmetic would undo the compensation.
        compensation = (t - sum) - y;
        sum = t;
    }
};

// One key column ranked: rank[row] orders the rows' key values ascending (missing last);
// values[rank] is the value the rank stands for, a view into the table or into `cleaned`.
struct RankedColumn {
    std::vector<std::uint32_t> rank;
    std::vector<std::optional<std::string_view>> values;
    std::vector<std::string> cleaned; // display texts; never resized once views point into it
};

// `display` ranks the display texts of the cells (missing -> ""), otherwise the cells as read.
// An absent column ranks every row as the empty text.
RankedColumn rank_column(const SheetTable& table, std::optional<std::size_t> column, bool display) {
    RankedColumn ranked;
    const std::size_t n = table.rows.size();
    ranked.rank.assign(n, 0);
    if (!column) {
        // With one value and rank 0 in each row, an absent column never separates two groups, and
        // its key comes out as an empty text rather than as missing.
        ranked.values.emplace_back(std::string_view());
        return ranked;
    }
    // Distinct texts first, so each one is cleaned and compared once; rank[] holds the
    // distinct index until the ranks are known. A missing cell is the last distinct index.
    std::unordered_map<std::string_view, std::uint32_t> ids;
    // The cap keeps a large sheet with few distinct texts from reserving a bucket per row.
    ids.reserve(std::min<std::size_t>(n, 1u << 16));
    std::vector<std::string_view> texts;
    std::vector<std::uint32_t> missing_rows;
    for (std::size_t r = 0; r < n; ++r) {
        // The views kept from here point into the table, so it must stay alive and unchanged while
        // the ranks are in use.
        const CellView cell = table.rows.cell(r, *column);
        if (!cell) {
            missing_rows.push_back(static_cast<std::uint32_t>(r));
            continue;
        }
        // emplace leaves an existing entry alone, so the next index is used up only by a text not
        // seen before.
        auto [it, added] =
            ids.emplace(std::string_view(*cell), static_cast<std::uint32_t>(texts.size()));
        if (added) {
            texts.emplace_back(*cell);
        }
        ranked.rank[r] = it->second;
    }
    // Counted before the empty text is appended below, so it is also the index that text will get.
    const auto distinct = static_cast<std::uint32_t>(texts.size());
    if (display) {
        // Growing the vector would move its strings and leave views into short ones dangling,
        // hence the full reservation up front.
        ranked.cleaned.reserve(texts.size() + 1);
        for (std::string_view& text : texts) {
            ranked.cleaned.push_back(_sanitize_display_text(std::string(text)));
            text = ranked.cleaned.back();
        }
    }
    // A missing cell shows as the empty text; as read, it sorts after every text.
    const bool missing_is_text = display && !missing_rows.empty();
    if (missing_is_text) {
        // The missing cells' text takes part in the sort, so it ends up sharing a rank with texts
        // that were cleaned down to nothing.
        texts.emplace_back();
    }
    std::vector<std::uint32_t> order(texts.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
    std::vector<std::uint32_t> rank_of(texts.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Different cells can have the same display text, and they must get the same rank. The
        // display texts "B", "A", "A" give values {"A", "B"} and rank_of {1, 0, 0}.
        if (i == 0 || texts[order[i]] != texts[order[i - 1]]) {
            ranked.values.emplace_back(texts[order[i]]);
        }
        rank_of[order[i]] = static_cast<std::uint32_t>(ranked.values.size() - 1);
    }
    std::uint32_t missing_rank = 0;
    if (missing_is_text) {
        missing_rank = rank_of[distinct];
    } else if (!missing_rows.empty()) {
        // One past the last text's rank, which puts missing cells after every text and apart from
        // an empty one.
        missing_rank = static_cast<std::uint32_t>(ranked.values.size());
        ranked.values.emplace_back(std::nullopt);
    }
    std::vector<bool> is_missing(n, false);
    for (std::uint32_t r : missing_rows) {
        is_missing[r] = true;
    }
    for (std::size_t r = 0; r < n; ++r) {
        // Missing rows still hold the initial 0, which is also a valid distinct index, so they
        // have to be told apart before rank_of is read. When every cell is missing, rank_of can
        // even be empty.
        ranked.rank[r] = is_missing[r] ? missing_rank : rank_of[ranked.rank[r]];
    }
    return ranked;
}

struct KeySpec {
    std::string_view column;
    bool display;  // group on the display text, not the cell as read
    bool required; // the summary is empty without this column
};

// One group's figures, not yet rounded. Largest and smallest refer to whole invoice sums, not to
// single rows.
struct GroupResult {
    std::vector<Cell> keys; // key values, in key order
    double total = 0.0;
    double largest = 0.0;
    double smallest = 0.0;
    long long invoices = 0;
};

// What the three summaries of one table share, computed once on first use: the amounts and
// the ranked key columns.
class Prepared {
public:
    // Only a reference is kept, and the cached ranks hold views into the table, so the table must
    // outlive this object and must not change meanwhile.
    explicit Prepared(const SheetTable& table) : table_(table) {}

    const SheetTable& table() const { return table_; }

    // The amounts of the amount column, or nullptr when the table has none of the four.
    const std::vector<double>* amounts() {
        if (!amounts_ready_) {
            // Set before the search, so a table without an amount column is not searched again on
            // each call.
            amounts_ready_ = true;
            // The order of kAmountColumns is the priority: the first name found supplies all
            // amounts, and the other amount columns are not added to it.
            for (std::string_view name : col::kAmountColumns) {
                if (const auto column = table_.last_column(name)) {
                    amounts_.resize(table_.rows.size());
                    for (std::size_t r = 0; r < table_.rows.size(); ++r) {
                        amounts_[r] = _coerce_to_float(table_.rows[r][*column]);
                    }
                    has_amounts_ = true;
                    break;
                }
            }
        }
        return has_amounts_ ? &amounts_ : nullptr;
    }

    const RankedColumn& ranked(std::optional<std::size_t> column, bool display) {
        // SIZE_MAX stands for an absent column. The display flag is part of the key because the
        // same column can rank differently as shown and as read.
        const auto key = std::make_pair(column.value_or(SIZE_MAX), display);
        auto it = ranked_.find(key);
        if (it == ranked_.end()) {
            it = ranked_
                     .emplace(key,
                              std::make_unique<RankedColumn>(rank_column(table_, column, display)))
                     .first;
        }
        return *it->second;
    }

private:
    const SheetTable& table_;
    bool amounts_ready_ = false;
    bool has_amounts_ = false;
    std::vector<double> amounts_;
    // Each ranking has its own allocation, so the pointers that aggregate collects stay valid
    // while later calls add entries.
    std::map<std::pair<std::size_t, bool>, std::unique_ptr<RankedColumn>> ranked_;
};

// Invoice totals per (keys, ID), then aggregates per keys, groups in ascending key order.
// nullopt when a required column or every amount column is missing.
std::optional<std::vector<GroupResult>> aggregate(Prepared& prepared,
                                                  const std::vector<KeySpec>& keys) {
    const SheetTable& table = prepared.table();
    if (table.empty()) {
        return std::nullopt;
    }
    const auto id_column = table.last_column(col::kId);
    if (!id_column) {
        return std::nullopt;
    }
    std::vector<std::optional<std::size_t>> key_columns;
    for (const KeySpec& key : keys) {
        key_columns.push_back(table.last_column(key.column));
        // An absent optional column stays in the list as nullopt and is ranked as one empty text,
        // so the summary can still be built.
        if (key.required && !key_columns.back()) {
            return std::nullopt;
        }
    }
    const std::vector<double>* amount_values = prepared.amounts();
    if (amount_values == nullptr) {
        return std::nullopt;
    }
    const std::vector<double>& amounts = *amount_values;

    const std::size_t n = table.rows.size();
    std::vector<const RankedColumn*> ranked;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        ranked.push_back(&prepared.ranked(key_columns[k], keys[k].display));
    }
    // Rows with a missing ID share one rank, so within a group they are added up as a single
    // invoice.
    ranked.push_back(&prepared.ranked(id_column, false)); // the invoice key comes last
    const std::size_t key_count = keys.size();

    // One number per row that orders it by (keys, ID): the ranks in mixed radix, ID last.
    // Rows sorted by (number, row) keep the sheet's row order within an invoice for the sums.
    // When the cardinalities do not fit in 64 bits the ranks are compared one by one.
    bool fits = true;
    std::uint64_t span = 1;
    for (const RankedColumn* column : ranked) {
        const std::uint64_t radix = std::max<std::size_t>(column->values.size(), 1);
        // Dividing tests the product before it is formed, since an unsigned multiplication would
        // wrap around unnoticed. Each packed number is below the final span, so it fits when the
        // span does.
        if (span > UINT64_MAX / radix) {
            fits = false;
            break;
        }
        span *= radix;
    }
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::function<bool(std::uint32_t, std::uint32_t, std::size_t)> same_through;
    std::vector<std::uint64_t> packed;
    std::uint64_t id_radix = 1;
    if (fits) {
        packed.assign(n, 0);
        for (const RankedColumn* column : ranked) {
            const std::uint64_t radix = std::max<std::size_t>(column->values.size(), 1);
            for (std::size_t r = 0; r < n; ++r) {
                // With radices 3, 2 and 10 and ranks 2, 1 and 7, the number grows from 2 to 5 to
                // 57. Dividing 57 by the last radix gives back 5, the keys without the ID.
                packed[r] = packed[r] * radix + column->rank[r];
            }
            // After the last pass this is the radix of the ID column, the one same_through has to
            // divide away.
            id_radix = radix;
        }
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            // std::sort is not stable, so the row number breaks ties and fixes the order in which
            // amounts are added.
            return packed[a] != packed[b] ? packed[a] < packed[b] : a < b;
        });
        // Here `columns` only tells "keys and ID" from "keys alone"; a smaller count would still
        // compare all the keys. The two calls below pass key_count + 1 and key_count.
        same_through = [&](std::uint32_t a, std::uint32_t b, std::size_t columns) {
            return columns > key_count ? packed[a] == packed[b]
                                       : packed[a] / id_radix == packed[b] / id_radix;
        };
    } else {
        // The indices start in row order, so a stable sort is enough to keep an invoice's rows in
        // sheet order.
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            for (const RankedColumn* column : ranked) {
                if (column->rank[a] != column->rank[b]) {
                    return column->rank[a] < column->rank[b];
                }
            }
            return false;
        });
        same_through = [&](std::uint32_t a, std::uint32_t b, std::size_t columns) {
            for (std::size_t k = 0; k < columns; ++k) {
                if (ranked[k]->rank[a] != ranked[k]->rank[b]) {
                    return false;
                }
            }
            return true;
        };
    }

    std::vector<GroupResult> groups;
    KahanSum group_sum;
    std::size_t i = 0;
    // Each pass consumes one invoice, the run of sorted rows from i up to j. The row at i matches
    // itself, so j moves on by at least one and the loop ends. Invoices of 10 + 5 and -3 in one
    // group give total 12, largest 15, smallest -3 and two invoices.
    while (i < n) {
        const std::uint32_t first = order[i];
        KahanSum invoice;
        std::size_t j = i;
        for (; j < n && same_through(first, order[j], key_count + 1); ++j) {
            invoice.add(amounts[order[j]]);
        }
        // order[i - 1] is the last row of the previous invoice. On the first pass groups is empty,
        // which ends the test before that index would underflow.
        const bool new_group = groups.empty() || !same_through(order[i - 1], first, key_count);
        if (new_group) {
            if (!groups.empty()) {
                // A group's total is known only once the next group begins; the last group gets
                // its total after the loop.
                groups.back().total = group_sum.sum;
            }
            group_sum = KahanSum();
            GroupResult group;
            for (std::size_t k = 0; k < key_count; ++k) {
                const auto& value = ranked[k]->values[ranked[k]->rank[first]];
                group.keys.push_back(value ? Cell(std::string(*value)) : Cell());
            }
            // Starting from the first invoice instead of 0 keeps the extremes right when all sums
            // are negative or all are positive.
            group.largest = invoice.sum;
            group.smallest = invoice.sum;
            groups.push_back(std::move(group));
        }
        GroupResult& group = groups.back();
        // The total adds finished invoice sums rather than single rows, so it is built from the
        // same figures that largest and smallest compare.
        group_sum.add(invoice.sum);
        group.largest = std::max(group.largest, invoice.sum);
        group.smallest = std::min(group.smallest, invoice.sum);
        // An ID that occurs under different keys counts once in each of those groups.
        ++group.invoices;
        i = j;
    }
    if (!groups.empty()) {
        groups.back().total = group_sum.sum;
    }
    return groups;
}

// Missing and empty stay distinct: only a missing value becomes the empty variant.
SummaryCell key_cell(const Cell& value) {
    return value ? SummaryCell(*value) : SummaryCell();
}

double total_of(const std::vector<SummaryCell>& row, std::size_t column) {
    // std::get throws when the cell holds no double, so the column index must match the layout in
    // which the builder pushed its row.
    return std::get<double>(row[column]);
}

// Largest "Total Ventas" first; equal totals keep their group order.
void sort_by_total(SummaryTable& summary, std::size_t total_column) {
    // The rows already hold rounded totals, so totals that differ by less than the rounding shows
    // count as equal and stay in key order.
    std::stable_sort(summary.rows.begin(), summary.rows.end(), [&](const auto& a, const auto& b) {
        return total_of(a, total_column) > total_of(b, total_column);
    });
}

} // namespace

double _coerce_to_float(CellView cell) {
    if (!cell) {
        return 0.0;
    }
    const std::string_view text = common::text::trim_unicode(*cell);
    if (text.empty()) {
        return 0.0;
    }
    const std::size_t last_comma = text.rfind(',');
    const std::size_t last_dot = text.rfind('.');
    const bool has_comma = last_comma != std::string_view::npos;
    const bool has_dot = last_dot != std::string_view::npos;
    std::string number;
    number.reserve(text.size());
    // When both marks occur, the one further right is the decimal mark and the other is dropped.
    // In "1.234,56" the comma is at 5 and the dot at 1, so the text becomes "1234.56".
    if (has_comma && has_dot && last_comma > last_dot) {
        for (char c : text) {
            if (c != '.') {
                number += c == ',' ? '.' : c;
            }
        }
    } else if (has_comma && has_dot) {
        for (char c : text) {
            if (c != ',') {
                number += c;
            }
        }
    } else if (has_comma) {
        // With commas alone each one becomes a point, so "1234,5" parses as 1234.5, while several
        // commas leave a text that is no number.
        for (char c : text) {
            number += c == ',' ? '.' : c;
        }
    } else if (has_dot && text.find('.') != last_dot) {
        for (char c : text) {
            if (c != '.') {
                number += c;
            }
        }
    } else {
        number.assign(text);
    }
    // Text that does not parse counts as 0, so one unreadable cell does not stop a summary.
    return common::numbers::parse_decimal(number).value_or(0.0);
}

std::string _sanitize_display_text(CellView cell) {
    if (!cell) {
        return std::string();
    }
    const std::string_view text = common::text::trim_unicode(*cell);
    std::string out;
    out.reserve(text.size());
    detail::for_each_code_point(
        text,
        [&out](utf8proc_int32_t cp, std::string_view sequence) {
            // ASCII keeps only its printable characters.
            if (cp < 0x80 ? cp >= 0x20 && cp < 0x7F : !is_removed_category(cp)) {
                // The original bytes of the sequence are copied, so a character that is kept is
                // never re-encoded.
                out.append(sequence);
            }
        },
        [](unsigned char) {}); // a stray byte is no printable character
    return out;
}

double round_cents(double value) {
    if (!std::isfinite(value)) {
        return value;
    }
    const double scaled = value * 100.0;
    // nearbyint follows the current floating-point rounding mode; ties go to even only while that
    // mode is the default.
    return std::nearbyint(scaled) / 100.0;
}

namespace {

SummaryTable by_representado(Prepared& prepared) {
    // The CUIT is grouped as read, so a missing one forms its own group apart from an empty one.
    // The name is grouped by its display text, so cells that look alike fall together, and a sheet
    // without that column still gets a summary.
    const auto groups = aggregate(prepared, {{col::kCuitRepresentado, false, true},
                                             {col::kDenominacionRepresentado, true, false}});
    SummaryTable summary;
    if (!groups) {
        return summary;
    }
    summary.columns = {kColCuit, kColRepresentado, kColTotal, kColMaxima, kColMinima};
    for (const GroupResult& g : *groups) {
        summary.rows.push_back({key_cell(g.keys[0]), key_cell(g.keys[1]), round_cents(g.total),
                                round_cents(g.largest), round_cents(g.smallest)});
    }
    // The index is the place of kColTotal in the rows pushed above and must move with it.
    sort_by_total(summary, 2);
    return summary;
}

SummaryTable by_representado_and_type(Prepared& prepared) {
    // The invoice type is required here: without that column the result has no columns at all,
    // unlike the missing name, which only leaves an empty text.
    const auto groups = aggregate(prepared, {{col::kCuitRepresentado, false, true},
                                             {col::kDenominacionRepresentado, true, false},
                                             {col::kTipoDeCbte, true, true}});
    SummaryTable summary;
    if (!groups) {
        return summary;
    }
    summary.columns = {kColCuit, kColRepresentado, kColTipo, kColTotal, kColMaxima, kColMinima};
    for (const GroupResult& g : *groups) {
        summary.rows.push_back({key_cell(g.keys[0]), key_cell(g.keys[1]), key_cell(g.keys[2]),
                                round_cents(g.total), round_cents(g.largest),
                                round_cents(g.smallest)});
    }
    // CUIT ascending with the missing CUIT last, then the largest total first.
    auto cuit_less = [](const SummaryCell& a, const SummaryCell& b) {
        // A missing CUIT is less than nothing, not even another missing one, so two of them tie
        // and the total decides.
        if (!std::holds_alternative<std::string>(a)) {
            return false;
        }
        if (!std::holds_alternative<std::string>(b)) {
            return true;
        }
        return std::get<std::string>(a) < std::get<std::string>(b);
    };
    std::stable_sort(summary.rows.begin(), summary.rows.end(), [&](const auto& a, const auto& b) {
        // Testing both directions shows when the CUITs are equal; only then do totals count. Rows
        // of one CUIT with different names or types are therefore mixed by total, not kept
        // together by name.
        if (cuit_less(a[0], b[0])) {
            return true;
        }
        if (cuit_less(b[0], a[0])) {
            return false;
        }
        return total_of(a, 3) > total_of(b, 3);
    });
    return summary;
}

SummaryTable by_client(Prepared& prepared) {
    // Both client columns are optional. If neither exists, each represented taxpayer and name gets
    // one row with empty client texts that covers all its invoices.
    const auto groups = aggregate(prepared, {{col::kCuitRepresentado, false, true},
                                             {col::kDenominacionRepresentado, true, false},
                                             {col::kDocNro, true, false},
                                             {col::kDenominacionReceptor, true, false}});
    SummaryTable summary;
    if (!groups) {
        return summary;
    }
    summary.columns = {kColCuit,   kColRepresentado, kColClienteDoc, kColClienteNombre, kColTotal,
                       kColUnicas, kColMaxima,       kColMinima,     kColPromedio};
    for (const GroupResult& g : *groups) {
        // A group is created together with its first invoice, so the divisor is at least 1. The
        // mean comes from the unrounded total and is rounded once: a total of 100 over 3 invoices
        // gives 33.33.
        const double mean = g.total / static_cast<double>(g.invoices);
        summary.rows.push_back({key_cell(g.keys[0]), key_cell(g.keys[1]), key_cell(g.keys[2]),
                                key_cell(g.keys[3]), round_cents(g.total), g.invoices,
                                round_cents(g.largest), round_cents(g.smallest),
                                round_cents(mean)});
    }
    // In this layout the total comes after four key columns, hence index 4.
    sort_by_total(summary, 4);
    return summary;
}

} // namespace

SummaryTable _build_summary_by_representado(const SheetTable& table) {
    Prepared prepared(table);
    return by_representado(prepared);
}

SummaryTable _build_summary_by_representado_and_type(const SheetTable& table) {
    Prepared prepared(table);
    return by_representado_and_type(prepared);
}

SummaryTable _build_client_summary(const SheetTable& table) {
    Prepared prepared(table);
    return by_client(prepared);
}

Summaries build_summaries(const SheetTable& table) {
    // The caches live only for this call. The summaries hold copies of their key texts, so the
    // table may be changed or destroyed afterwards.
    Prepared prepared(table);
    Summaries out;
    out.by_representado = by_representado(prepared);
    out.by_representado_and_type = by_representado_and_type(prepared);
    out.by_client = by_client(prepared);
    return out;
}

void keep_summary_columns(SheetTable& table) {
    // This list must cover each column the builders look up through aggregate. A key added there
    // but not here would be dropped from the table, and its summary would come out empty or
    // grouped on an empty text.
    auto read = [](std::string_view name) {
        for (std::string_view amount : col::kAmountColumns) {
            if (name == amount) {
                return true;
            }
        }
        return name == col::kId || name == col::kCuitRepresentado ||
               name == col::kDenominacionRepresentado || name == col::kTipoDeCbte ||
               name == col::kDocNro || name == col::kDenominacionReceptor;
    };
    std::vector<std::size_t> kept;
    std::vector<std::string> names;
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        if (read(table.columns[c])) {
            // Indices are collected in ascending order, which SheetRows::keep_columns needs to
            // move cells in place.
            kept.push_back(c);
            names.push_back(table.columns[c]);
        }
    }
    // When each column is wanted, nothing is moved or reallocated.
    if (kept.size() == table.columns.size()) {
        return;
    }
    // Cells and names must be narrowed by the same selection, or column positions found by name
    // would point at the wrong cells.
    table.rows.keep_columns(kept);
    table.columns = std::move(names);
}

bool is_summary_number_column(const std::string& name) {
    // The invoice count and the key columns are left out: a count is a whole number, and a
    // document number is text.
    return name == kColTotal || name == kColMaxima || name == kColMinima || name == kColPromedio;
}

std::string plain_value_text(const SummaryCell& cell) {
    if (const auto* text = std::get_if<std::string>(&cell)) {
        return *text;
    }
    if (const auto* real = std::get_if<double>(&cell)) {
        return common::numbers::shortest(*real);
    }
    if (const auto* whole = std::get_if<long long>(&cell)) {
        return std::to_string(*whole);
    }
    // Only the missing cell is left at this point.
    return std::string();
}

} // namespace sheet
