// The preview's bar charts, drawn with QPainter.

#pragma once

#include "sheet/summaries.h"

#include <QString>
#include <QWidget>

#include <cstddef>
#include <vector>

namespace app {

// One bar of a preview chart.
struct ChartBar {
    QString label;      // what the bar stands for: a name, or its CUIT or document number
    QString detail;     // a second, smaller line under the label; may be empty
    double value = 0;   // the amount the bar's length shows
    QString value_text; // the amount in the number display format: "1.234,50"
    bool operator==(const ChartBar&) const = default;
};

// Total sales per represented taxpayer, one bar per row of the summary by taxpayer (largest
// first): label the name ("Representado"; the CUIT when the name is empty), detail the CUIT
// when the label is the name. An empty summary gives no bar.
std::vector<ChartBar> representado_bars(const sheet::SummaryTable& by_representado);

// The `count` largest clients, the first rows of the client summary (largest first): label
// the client's name ("Cliente Denominación"; the document number when the name is empty),
// detail the document number (when it is not the label) and the represented taxpayer who
// invoiced them. An empty summary gives no bar.
std::vector<ChartBar> largest_client_bars(const sheet::SummaryTable& by_client,
                                          std::size_t count = 10);

// A horizontal bar chart drawn with QPainter on the preview's dark background: per bar, the
// label (white) and detail (grey) on the left, the bar in "#8bc0ff" (a negative amount in
// "#ffff00", its length the amount's magnitude), and the amount at the bar's end. The longest
// bar fills the width; the height grows with the bars.
class BarChart : public QWidget {
    Q_OBJECT

public:
    explicit BarChart(std::vector<ChartBar> bars, QWidget* parent = nullptr);

    const std::vector<ChartBar>& bars() const { return bars_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<ChartBar> bars_;
};

} // namespace app
