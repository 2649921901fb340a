// The preview's Qt table models, each over a cell function of the shared table.

#pragma once

#include "actions/preview_data.h"
#include "sheet/sheet.h"
#include "sheet/summaries.h"

#include <QAbstractTableModel>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace app {

// The role under which a view sorts a TextTableModel (QSortFilterProxyModel::setSortRole):
// a number where the column holds numbers, so that row 10 comes after row 9.
inline constexpr int kSortRole = Qt::UserRole;

// Read-only table over data that the preview window shares: the first `max_rows` rows of
// `rows`, under the headings `columns`, each cell asked of `cell` on demand (no copy of the
// data is made). Headings and cells are left-aligned. `cell` is asked for Qt::DisplayRole and
// for any other role but the alignment; an invalid answer to kSortRole falls back to the
// displayed text.
class TextTableModel : public QAbstractTableModel {
public:
    using CellFunction = std::function<QVariant(std::size_t row, std::size_t column, int role)>;

    TextTableModel(std::vector<std::string> columns, std::size_t rows, int max_rows,
                   CellFunction cell, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    std::vector<std::string> columns_;
    int rows_;
    CellFunction cell_;
};

// The sheet table: number columns ("Neto", "IVA", ...) in the number display format, a
// missing cell empty.
class SheetTableModel : public TextTableModel {
public:
    SheetTableModel(const std::shared_ptr<const sheet::SheetTable>& table, int max_rows,
                    QObject* parent = nullptr);
};

// A summary: amount columns in the number display format, whole numbers as digits, missing
// cells empty.
class SummaryTableModel : public TextTableModel {
public:
    SummaryTableModel(const std::shared_ptr<const sheet::SummaryTable>& summary, int max_rows,
                      QObject* parent = nullptr);
};

// The problems of a sheet check, in the columns "Severidad" ("❌ Error" or "⚠️ Advertencia"),
// "ID", "Fila", "Columna" and "Mensaje" (also its tool tip, for long texts); an unset ID or
// column is empty. Sorted by kSortRole: errors before warnings, rows and numeric IDs as
// numbers.
class ProblemTableModel : public TextTableModel {
public:
    explicit ProblemTableModel(const std::shared_ptr<const actions::PreviewValidation>& validation,
                               QObject* parent = nullptr);
};

} // namespace app
