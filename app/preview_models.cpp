#include "app/preview_models.h"

#include <algorithm>
#include <limits>

#include "sheet/preview.h"

namespace app {

namespace {

constexpr Qt::Alignment kLeft = Qt::AlignLeft | Qt::AlignVCenter;

int clamp_rows(std::size_t rows, int max_rows) {
    const std::size_t limit = static_cast<std::size_t>(std::max(max_rows, 0));
    return static_cast<int>(
        std::min({rows, limit, static_cast<std::size_t>(std::numeric_limits<int>::max())}));
}

QVariant horizontal_header(const std::vector<std::string>& columns, int section,
                           Qt::Orientation orientation, int role) {
    if (orientation != Qt::Horizontal || section < 0 ||
        static_cast<std::size_t>(section) >= columns.size()) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        return QString::fromStdString(columns[static_cast<std::size_t>(section)]);
    }
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(kLeft);
    }
    return {};
}

} // namespace

SheetTableModel::SheetTableModel(std::shared_ptr<const sheet::SheetTable> table, int max_rows,
                                 QObject* parent)
    : QAbstractTableModel(parent), table_(std::move(table)),
      rows_(clamp_rows(table_->rows.size(), max_rows)) {
    for (const std::string& name : table_->columns) {
        number_column_.push_back(sheet::is_data_number_column(name));
    }
}

int SheetTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_;
}

int SheetTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(table_->columns.size());
}

QVariant SheetTableModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(kLeft);
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    const auto column = static_cast<std::size_t>(index.column());
    const sheet::Cell& cell = table_->rows[static_cast<std::size_t>(index.row())][column];
    if (!cell) {
        return QString();
    }
    if (number_column_[column]) {
        return QString::fromStdString(sheet::_format_number_with_separators(cell));
    }
    return QString::fromStdString(*cell);
}

QVariant SheetTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    return horizontal_header(table_->columns, section, orientation, role);
}

SummaryTableModel::SummaryTableModel(std::shared_ptr<const sheet::SummaryTable> summary,
                                     int max_rows, QObject* parent)
    : QAbstractTableModel(parent), summary_(std::move(summary)),
      rows_(clamp_rows(summary_->rows.size(), max_rows)) {}

int SummaryTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_;
}

int SummaryTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(summary_->columns.size());
}

QVariant SummaryTableModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(kLeft);
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    return QString::fromStdString(
        sheet::summary_display_text(*summary_, static_cast<std::size_t>(index.row()),
                                    static_cast<std::size_t>(index.column())));
}

QVariant SummaryTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    return horizontal_header(summary_->columns, section, orientation, role);
}

} // namespace app
