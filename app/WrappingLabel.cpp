/*
 * A plain-text label that wraps and paints its own lines instead of leaving that to QLabel. Size
 * hints, painting and the truncation state all go through wrapped(), so they agree on where lines
 * break. Changes to text, line limit, width or font each recompute the truncation state, and a
 * signal goes out only when it flips.
 */
#include "app/WrappingLabel.h"

#include "app/TextWrap.h"

#include <QEvent>
#include <QPainter>

#include <cmath>

WrappingLabel::WrappingLabel(QWidget* parent)
    : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappingLabel::setText(const QString& text) {
    if (text == this->text())
        return;
    QLabel::setText(text);
    updateGeometry();
    updateTruncation();
}

void WrappingLabel::setMaximumLines(int lines) {
    m_maximumLines = lines;
    updateGeometry();
    updateTruncation();
}

int WrappingLabel::innerWidth(int width) const {
    const QMargins margins = contentsMargins();
    // At least 1, so wrapping still gets a positive width when the margins use up all the room.
    return qMax(1, width - margins.left() - margins.right());
}

TextWrap::Lines WrappingLabel::wrapped(int width) const {
    // A negative width stands for the label's current width.
    const int inner = innerWidth(width < 0 ? this->width() : width);
    return TextWrap::wrap(text(), QFontMetricsF(font()), inner, m_maximumLines);
}

QStringList WrappingLabel::lines(int width) const {
    return wrapped(width).lines;
}

int WrappingLabel::heightForWidth(int width) const {
    const QFontMetricsF metrics(font());
    const qsizetype count = lines(width).size();
    const QMargins margins = contentsMargins();
    // Rounded up so the last line is not clipped: three lines spaced 17.5 apart need 53 pixels,
    // plus the margins.
    return int(std::ceil(count * metrics.lineSpacing())) + margins.top() + margins.bottom();
}

QSize WrappingLabel::sizeHint() const {
    // Text 100 pixels wide asks for 102; anything beyond 318 is held at 320 and wraps, which the
    // height then accounts for.
    const int width = qMin(fontMetrics().horizontalAdvance(text()) + 2, 320);
    return {width, heightForWidth(width)};
}

QSize WrappingLabel::minimumSizeHint() const {
    return {fontMetrics().averageCharWidth() * 4, fontMetrics().height()};
}

void WrappingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    const QRect box = contentsRect();
    const QFontMetricsF metrics(font());
    const QStringList shown = lines();
    const qreal height = shown.size() * metrics.lineSpacing();
    // Centred vertically in whatever room the row gives, unless asked to keep to the top.
    const qreal room = alignment().testFlag(Qt::AlignTop) ? 0 : box.height() - height;
    // With 40 pixels of room and 30 of text, the first line starts 5 down. Text taller than the
    // box starts at its top and runs over below. drawText() takes the baseline, hence the ascent.
    qreal y = box.top() + qMax<qreal>(0, room / 2) + metrics.ascent();
    const bool right = alignment().testFlag(Qt::AlignRight);
    for (const QString& line : shown) {
        // QRect::right() is the last pixel inside the box, so 1 is added to reach its edge.
        const qreal x = right ? box.right() + 1 - metrics.horizontalAdvance(line) : box.left();
        painter.drawText(QPointF(x, y), line);
        y += metrics.lineSpacing();
    }
}

void WrappingLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    updateTruncation();
}

void WrappingLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        updateTruncation();
}

void WrappingLabel::updateTruncation() {
    // Without a positive line limit nothing counts as truncated, and the wrapping is skipped.
    const bool truncated = m_maximumLines > 0 && wrapped().truncated;
    if (truncated == m_truncated)
        return;
    m_truncated = truncated;
    Q_EMIT truncationChanged(truncated);
}
