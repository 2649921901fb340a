// The preview's table models declared in app/preview_models.h.

#include "app/preview_models.h"

#include "sheet/preview.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace app {

namespace {

constexpr Qt::Alignment kLeft = Qt::AlignLeft | Qt::AlignVCenter;

// Qt counts rows in int, so the result is held to that range as well as to max_rows. A negative
// max_rows gives 0 rows.
int clamp_rows(std::size_t rows, int max_rows) {
    const std::size_t limit = static_cast<std::size_t>(std::max(max_rows, 0));
    return static_cast<int>(
        std::min({rows, limit, static_cast<std::size_t>(std::numeric_limits<int>::max())}));
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// A string_view need not end in a null character, so the length is passed along.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// An ID that is all digits sorts by its value: "9" before "10". Others sort as text, after
// the numbers.
QString id_sort_key(std::string_view id) {
    // An empty ID, or one of more than 40 digits, is treated as text.
    const bool digits =
        !id.empty() && id.size() <= 40 &&
        std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Zeros on the left make every numeric key 40 characters long, so comparing texts compares
    // values: "9" becomes 39 zeros and a 9, "10" 38 zeros and 10. "~" comes after the digits,
    // which puts the other IDs last.
    return digits ? QString(static_cast<qsizetype>(40 - id.size()), QLatin1Char('0')) + qs(id)
                  : QStringLiteral("~") + qs(id);
}

} // namespace

// The row count is fixed here, so the data behind `cell` must not shrink while the model lives.
TextTableModel::TextTableModel(std::vector<std::string> columns, std::size_t rows, int max_rows,
                               CellFunction cell, QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)), rows_(clamp_rows(rows, max_rows)),
      cell_(std::move(cell)) {}

int TextTableModel::rowCount(const QModelIndex& parent) const {
    // Qt asks for the children of a cell in the same way. A table has none, so a valid parent gets
    // 0.
    return parent.isValid() ? 0 : rows_;
}

int TextTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant TextTableModel::data(const QModelIndex& index, int role) const {
    // Keeps cell functions from ever being called with a row or column out of range, since they
    // index without a check.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(kLeft);
    }
    const auto row = static_cast<std::size_t>(index.row());
    const auto column = static_cast<std::size_t>(index.column());
    QVariant value = cell_(row, column, role);
    // A cell function can leave kSortRole unanswered for columns that sort by what they show.
    // Other roles pass on an invalid answer as it is.
    if (role == kSortRole && !value.isValid()) {
        return cell_(row, column, Qt::DisplayRole);
    }
    return value;
}

QVariant TextTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Rows get no headings.
    if (orientation != Qt::Horizontal || section < 0 ||
        static_cast<std::size_t>(section) >= columns_.size()) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        return qs(columns_[static_cast<std::size_t>(section)]);
    }
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(kLeft);
    }
    return {};
}

namespace {

// The returned function holds a share of the table, so the table lives as long as the model does.
TextTableModel::CellFunction sheet_cells(std::shared_ptr<const sheet::SheetTable> table) {
    // Worked out once per column, as the function below runs for each cell that is painted.
    std::vector<bool> number_column;
    for (const std::string& name : table->columns) {
        number_column.push_back(sheet::is_data_number_column(name));
    }
    return [table = std::move(table), number_column = std::move(number_column)](
               std::size_t row, std::size_t column, int role) -> QVariant {
        if (role != Qt::DisplayRole) {
            return {};
        }
        const sheet::CellView cell = table->rows.cell(row, column);
        // An empty text, not an invalid value: the cell is known to be blank.
        if (!cell) {
            return QString();
        }
        if (number_column[column]) {
            return qs(sheet::format_number_with_separators(cell));
        }
        return qs(*cell);
    };
}

// As in sheet_cells(), the function shares ownership of its data. It answers the display role
// only, so sorting goes by the shown text.
TextTableModel::CellFunction summary_cells(std::shared_ptr<const sheet::SummaryTable> summary) {
    return
        [summary = std::move(summary)](std::size_t row, std::size_t column, int role) -> QVariant {
            if (role != Qt::DisplayRole) {
                return {};
            }
            return qs(sheet::summary_display_text(*summary, row, column));
        };
}

// One function serves all five columns. `column` follows the order of the headings in
// ProblemTableModel, so a change there needs the same change in the switch.
TextTableModel::CellFunction
problem_cells(std::shared_ptr<const actions::PreviewValidation> validation) {
    return [validation = std::move(validation)](std::size_t row, std::size_t column,
                                                int role) -> QVariant {
        if (role != Qt::DisplayRole && role != kSortRole && role != Qt::ToolTipRole) {
            return {};
        }
        const facturador::ProblemView p = validation->problems[row].problem;
        const bool error = p.severity == facturador::Problem::Severity::Error;
        switch (column) {
        case 0:
            if (role == kSortRole) {
                // Errors get the lower number and so come first in ascending order.
                return error ? 0 : 1;
            }
            return role == Qt::DisplayRole
                       ? (error ? QStringLiteral("❌ Error") : QStringLiteral("⚠️ Advertencia"))
                       : QVariant();
        case 1:
            if (role == kSortRole) {
                // A problem without an ID gets the key "~", after all numeric IDs.
                return id_sort_key(p.id.value_or(std::string_view()));
            }
            return role == Qt::DisplayRole ? qs(p.id.value_or(std::string_view())) : QVariant();
        case 2:
            if (role == kSortRole) {
                // Returned as a number, not as text, so that row 10 sorts after row 9.
                return static_cast<qulonglong>(p.row);
            }
            return role == Qt::DisplayRole ? QString::number(static_cast<qulonglong>(p.row))
                                           : QVariant();
        case 3:
            // No answer to kSortRole: data() falls back to the shown text.
            return role == Qt::DisplayRole ? qs(p.column.value_or(std::string_view())) : QVariant();
        default:
            // The message can be wider than its column, so the tool tip repeats it in full.
            return role == Qt::ToolTipRole || role == Qt::DisplayRole ? qs(p.message) : QVariant();
        }
    };
}

} // namespace

// The headings are copied, while the cells stay in the shared table.
SheetTableModel::SheetTableModel(const std::shared_ptr<const sheet::SheetTable>& table,
                                 int max_rows, QObject* parent)
    : TextTableModel(table->columns, table->rows.size(), max_rows, sheet_cells(table), parent) {}

SummaryTableModel::SummaryTableModel(const std::shared_ptr<const sheet::SummaryTable>& summary,
                                     int max_rows, QObject* parent)
    : TextTableModel(summary->columns, summary->rows.size(), max_rows, summary_cells(summary),
                     parent) {}

// Takes every problem, so a source row is also the index into validation->problems. The double
// click in the validation tab relies on that.
ProblemTableModel::ProblemTableModel(
    const std::shared_ptr<const actions::PreviewValidation>& validation, QObject* parent)
    : TextTableModel({"Severidad", "ID", "Fila", "Columna", "Mensaje"}, validation->problems.size(),
                     std::numeric_limits<int>::max(), problem_cells(validation), parent) {}

} // namespace app
