/*
 * Lays out and paints text character by character, giving every digit one common cell and other
 * characters their own advance. sizeHint() and paintEvent() both measure through tabularWidth(),
 * so the label asks for the width it draws.
 */
#include "app/TabularLabel.h"

#include <QPainter>

#include <cmath>

TabularLabel::TabularLabel(const QString& text, QWidget* parent)
    : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
}

qreal TabularLabel::digitWidth() const {
    const QFontMetricsF metrics(font());
    qreal widest = 0;
    for (char digit = '0'; digit <= '9'; ++digit)
        widest = qMax(widest, metrics.horizontalAdvance(QLatin1Char(digit)));
    return widest;
}

// With a cell of 8 and a colon 3 wide, "1:05" takes 8 + 3 + 8 + 8 = 27, the same as "8:88".
qreal TabularLabel::tabularWidth(const QString& text) const {
    const QFontMetricsF metrics(font());
    const qreal cell = digitWidth();
    qreal width = 0;
    for (const QChar c : text)
        width += c.isDigit() ? cell : metrics.horizontalAdvance(c);
    return width;
}

QSize TabularLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    return {int(std::ceil(tabularWidth(text()))) + margins.left() + margins.right(),
            QFontMetrics(font()).height() + margins.top() + margins.bottom()};
}

void TabularLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    const QFontMetricsF metrics(font());
    const QRectF box = contentsRect();
    const qreal cell = digitWidth();
    const qreal total = tabularWidth(text());
    qreal x = alignment().testFlag(Qt::AlignRight) ? box.right() + 1 - total : box.left();
    // drawText() takes the baseline: in a box 20 high, a font of height 16 and ascent 12 starts at
    // 2 and sits on 14.
    const qreal y = box.top() + (box.height() - metrics.height()) / 2 + metrics.ascent();
    for (const QChar c : text()) {
        const qreal advance = metrics.horizontalAdvance(c);
        const qreal width = c.isDigit() ? cell : advance;
        // A digit sits in the middle of its cell.
        painter.drawText(QPointF(x + (width - advance) / 2, y), QString(c));
        x += width;
    }
}
