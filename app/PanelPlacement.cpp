#include "app/PanelPlacement.h"

#include <algorithm>

namespace {
constexpr int gap = 4;

int clampInto(int value, int low, int high) {
    return high < low ? low : std::clamp(value, low, high);
}
} // namespace

QPoint panelPosition(const QRect& iconGeometry, const QPoint& cursor, const QSize& panel,
                     const QRect& available) {
    const QRect anchor = iconGeometry.isValid() ? iconGeometry : QRect(cursor, QSize(1, 1));
    int x = anchor.center().x() - panel.width() / 2;
    int y;
    // A tray at the top of the screen opens the panel below it, one at the bottom above it.
    if (anchor.center().y() < available.center().y())
        y = anchor.bottom() + 1 + gap;
    else
        y = anchor.top() - gap - panel.height();
    // A tray at the left or right edge opens the panel beside it.
    if (iconGeometry.isValid() && anchor.height() > anchor.width() * 3) {
        x = anchor.center().x() < available.center().x() ? anchor.right() + 1 + gap
                                                         : anchor.left() - gap - panel.width();
        y = anchor.top();
    }
    x = clampInto(x, available.left(), available.right() + 1 - panel.width());
    y = clampInto(y, available.top(), available.bottom() + 1 - panel.height());
    return {x, y};
}
