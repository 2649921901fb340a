#pragma once

#include <QAbstractTableModel>

#include <memory>
#include <vector>

#include "sheet/sheet.h"
#include "sheet/summaries.h"

namespace app {

// Read-only view of the first `max_rows` rows of a sheet table that the preview window shares;
// cells are turned into display text on demand, so no copy of the table is made. Number
// columns ("Neto", "IVA", ...) are shown in the number display format; a missing cell is empty.
class SheetTableModel : public QAbstractTableModel {
public:
    SheetTableModel(std::shared_ptr<const sheet::SheetTable> table, int max_rows,
                    QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    std::shared_ptr<const sheet::SheetTable> table_;
    int rows_;
    std::vector<bool> number_column_;
};

// Read-only view of the first `max_rows` rows of a summary; amount columns in the number
// display format, whole numbers as digits, missing cells empty.
class SummaryTableModel : public QAbstractTableModel {
public:
    SummaryTableModel(std::shared_ptr<const sheet::SummaryTable> summary, int max_rows,
                      QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    std::shared_ptr<const sheet::SummaryTable> summary_;
    int rows_;
};

} // namespace app
