// The preview's bar charts declared in app/preview_charts.h.

#include "app/preview_charts.h"

#include "sheet/preview.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

namespace app {

namespace {

// kLabel also draws the amounts at the ends of the bars, not just the labels.
const QColor kLabel(0xff, 0xff, 0xff);
const QColor kDetail(0x99, 0x99, 0x99);
const QColor kBar(0x8b, 0xc0, 0xff);
// Chosen by the sign alone, so an amount of zero keeps kBar.
const QColor kNegativeBar(0xff, 0xff, 0x00);

// All in pixels. The bars start at kMargin + kLabelWidth + kGap = 300. minimumSizeHint() and
// paintEvent() both step by kRowHeight; if they differed, the last rows would be cut off.
constexpr int kMargin = 10;
constexpr int kRowHeight = 36;
constexpr int kBarHeight = 18;
constexpr int kLabelWidth = 280;
constexpr int kGap = 10;

// The column named `name` in `summary`, or -1.
int column_of(const sheet::SummaryTable& summary, const char* name) {
    // The first match counts if a heading is repeated. A missing heading is no error: text_of()
    // then gives an empty text and amount_of() gives 0.
    const auto it = std::find(summary.columns.begin(), summary.columns.end(), name);
    return it == summary.columns.end() ? -1 : static_cast<int>(it - summary.columns.begin());
}

// A column of -1 gives an empty text, which is how a missing name column makes the callers below
// fall back to the CUIT or document number. The index is not checked against the row, so a row
// needs a cell for each heading.
QString text_of(const std::vector<sheet::SummaryCell>& row, int column) {
    if (column < 0) {
        return {};
    }
    const sheet::SummaryCell& cell = row[static_cast<std::size_t>(column)];
    if (const auto* text = std::get_if<std::string>(&cell)) {
        return QString::fromStdString(*text);
    }
    return QString::fromStdString(sheet::plain_value_text(cell));
}

// Accepts a double or a whole number. Any other content counts as 0, so its row still gets a bar.
double amount_of(const std::vector<sheet::SummaryCell>& row, int column) {
    if (column < 0) {
        return 0;
    }
    const sheet::SummaryCell& cell = row[static_cast<std::size_t>(column)];
    if (const auto* value = std::get_if<double>(&cell)) {
        return *value;
    }
    if (const auto* value = std::get_if<long long>(&cell)) {
        return static_cast<double>(*value);
    }
    return 0;
}

// The amount's text is made here from the value that also sets the bar's length, so the two cannot
// disagree.
ChartBar make_bar(QString label, QString detail, double value) {
    return ChartBar{std::move(label), std::move(detail), value,
                    QString::fromStdString(sheet::format_number_with_separators(value))};
}

// "a · b", leaving out empty parts.
QString join_details(const QString& a, const QString& b) {
    if (a.isEmpty() || b.isEmpty()) {
        return a.isEmpty() ? b : a;
    }
    return a + QStringLiteral(" · ") + b;
}

} // namespace

// Finds each column once, then makes the bars in row order. Nothing is sorted here: the chart has
// the order of the summary.
std::vector<ChartBar> representado_bars(const sheet::SummaryTable& by_representado) {
    std::vector<ChartBar> bars;
    const int cuit = column_of(by_representado, sheet::kColCuit);
    const int name = column_of(by_representado, sheet::kColRepresentado);
    const int total = column_of(by_representado, sheet::kColTotal);
    for (const auto& row : by_representado.rows) {
        const QString cuit_text = text_of(row, cuit);
        const QString name_text = text_of(row, name);
        bars.push_back(name_text.isEmpty() ? make_bar(cuit_text, QString(), amount_of(row, total))
                                           : make_bar(name_text, cuit_text, amount_of(row, total)));
    }
    return bars;
}

std::vector<ChartBar> largest_client_bars(const sheet::SummaryTable& by_client, std::size_t count) {
    std::vector<ChartBar> bars;
    const int doc = column_of(by_client, sheet::kColClienteDoc);
    const int name = column_of(by_client, sheet::kColClienteNombre);
    const int representado = column_of(by_client, sheet::kColRepresentado);
    const int total = column_of(by_client, sheet::kColTotal);
    // The summary may be shorter than `count`: 10 asked of 3 clients gives 3 bars.
    const std::size_t shown = std::min(count, by_client.rows.size());
    for (std::size_t r = 0; r < shown; ++r) {
        const auto& row = by_client.rows[r];
        const QString doc_text = text_of(row, doc);
        const QString name_text = text_of(row, name);
        const QString issuer = text_of(row, representado);
        // Without a name the document number moves up to the label, so the detail holds the issuer
        // alone and no number is shown twice.
        bars.push_back(name_text.isEmpty() ? make_bar(doc_text, issuer, amount_of(row, total))
                                           : make_bar(name_text, join_details(doc_text, issuer),
                                                      amount_of(row, total)));
    }
    return bars;
}

BarChart::BarChart(std::vector<ChartBar> bars, QWidget* parent)
    : QWidget(parent), bars_(std::move(bars)) {
    // The chart takes spare width but keeps the height of sizeHint(), as paintEvent() draws rows
    // of a fixed height.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize BarChart::sizeHint() const {
    return QSize(900, minimumSizeHint().height());
}

QSize BarChart::minimumSizeHint() const {
    // The width comes to 280 + 20 + 200 = 500 px. Ten bars need 20 + 36 * 10 = 380 px of height.
    return QSize(kLabelWidth + 2 * kMargin + 200,
                 2 * kMargin + kRowHeight * static_cast<int>(bars_.size()));
}

// Goes over the bars three times: for the largest magnitude, for the widest amount text, then to
// draw. The scale and the room must be known before the first bar is drawn.
void BarChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    double largest = 0;
    for (const ChartBar& bar : bars_) {
        // By magnitude, so a negative amount sets the scale too: -1000 beside 500 gives a full bar
        // and a half one.
        largest = std::max(largest, std::abs(bar.value));
    }
    QFont label_font = font();
    QFont detail_font = font();
    // Qt takes only sizes above 0, hence the lower limit.
    detail_font.setPointSizeF(std::max(1.0, font().pointSizeF() - 1));
    const QFontMetrics label_metrics(label_font);
    const QFontMetrics detail_metrics(detail_font);

    // The widest amount text is kept free at the right so that the longest bar's amount fits.
    int value_width = 0;
    for (const ChartBar& bar : bars_) {
        value_width = std::max(value_width, label_metrics.horizontalAdvance(bar.value_text));
    }
    const int bar_left = kMargin + kLabelWidth + kGap;
    // In a widget 900 px wide with amounts up to 60 px, the bars get 900 - 300 - 10 - 60 - 10 =
    // 520 px. The minimum of 1 keeps the room positive in a very narrow widget.
    const int bar_room = std::max(1, width() - bar_left - kGap - value_width - kMargin);

    int top = kMargin;
    for (const ChartBar& bar : bars_) {
        painter.setFont(label_font);
        painter.setPen(kLabel);
        // A label alone is centred in the row. With a detail it moves up, to leave space for the
        // second line.
        const int label_top =
            bar.detail.isEmpty() ? top + (kRowHeight - label_metrics.height()) / 2 : top + 1;
        painter.drawText(QRect(kMargin, label_top, kLabelWidth, label_metrics.height()),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         label_metrics.elidedText(bar.label, Qt::ElideRight, kLabelWidth));
        if (!bar.detail.isEmpty()) {
            painter.setFont(detail_font);
            painter.setPen(kDetail);
            painter.drawText(QRect(kMargin, label_top + label_metrics.height(), kLabelWidth,
                                   detail_metrics.height()),
                             Qt::AlignLeft | Qt::AlignVCenter,
                             detail_metrics.elidedText(bar.detail, Qt::ElideRight, kLabelWidth));
        }

        // With 520 px of room, 250 beside a largest amount of 1000 gives 130 px. The test avoids a
        // division by zero when every amount is 0.
        const int length =
            largest > 0 ? static_cast<int>(std::lround(std::abs(bar.value) / largest * bar_room))
                        : 0;
        const int bar_top = top + (kRowHeight - kBarHeight) / 2;
        painter.fillRect(QRect(bar_left, bar_top, std::max(length, 1), kBarHeight),
                         bar.value < 0 ? kNegativeBar : kBar);
        painter.setFont(label_font);
        painter.setPen(kLabel);
        // Uses the same minimum of 1 as the bar, so the gap is measured from what was drawn.
        painter.drawText(
            QRect(bar_left + std::max(length, 1) + kGap, top, value_width + kMargin, kRowHeight),
            Qt::AlignLeft | Qt::AlignVCenter, bar.value_text);
        top += kRowHeight;
    }
}

} // namespace app
