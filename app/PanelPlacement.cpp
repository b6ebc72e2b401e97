#include "app/PanelPlacement.h"

#include <algorithm>

namespace {
constexpr int gap = 4;

/// `value` kept between `low` and `high`; where they cross (a panel larger than its room) it
/// goes to `low`, or to `high` when `keepHigh`, the side of the icon.
int clampInto(int value, int low, int high, bool keepHigh = false) {
    if (high < low)
        return keepHigh ? high : low;
    return std::clamp(value, low, high);
}

QRect anchorOf(const QRect& iconGeometry, const QPoint& cursor) {
    return iconGeometry.isValid() ? iconGeometry : QRect(cursor, QSize(1, 1));
}

/// A tall, narrow icon stands in a tray along the left or right edge.
bool besideTheScreen(const QRect& iconGeometry) {
    return iconGeometry.isValid() && iconGeometry.height() > iconGeometry.width() * 3;
}
} // namespace

QRect panelArea(const QRect& iconGeometry, const QPoint& cursor, const QRect& available) {
    const QRect anchor = anchorOf(iconGeometry, cursor);
    QRect area = available;
    if (besideTheScreen(iconGeometry)) {
        if (anchor.center().x() < available.center().x())
            area.setLeft(std::max(area.left(), anchor.right() + 1 + gap));
        else
            area.setRight(std::min(area.right(), anchor.left() - 1 - gap));
    } else if (anchor.center().y() < available.center().y()) {
        area.setTop(std::max(area.top(), anchor.bottom() + 1 + gap));
    } else {
        area.setBottom(std::min(area.bottom(), anchor.top() - 1 - gap));
    }
    return area;
}

QPoint panelPosition(const QRect& iconGeometry, const QPoint& cursor, const QSize& panel,
                     const QRect& available) {
    const QRect anchor = anchorOf(iconGeometry, cursor);
    const QRect area = panelArea(iconGeometry, cursor, available);
    int x = anchor.center().x() - panel.width() / 2;
    int y;
    // A tray at the top of the screen opens the panel below it, one at the bottom above it.
    if (anchor.center().y() < available.center().y())
        y = anchor.bottom() + 1 + gap;
    else
        y = anchor.top() - gap - panel.height();
    // A tray at the left or right edge opens the panel beside it.
    if (besideTheScreen(iconGeometry)) {
        x = anchor.center().x() < available.center().x() ? anchor.right() + 1 + gap
                                                         : anchor.left() - gap - panel.width();
        y = anchor.top();
    }
    const bool iconRight = anchor.center().x() >= available.center().x();
    const bool iconBelow = anchor.center().y() >= available.center().y();
    x = clampInto(x, area.left(), area.right() + 1 - panel.width(),
                  besideTheScreen(iconGeometry) && iconRight);
    y = clampInto(y, area.top(), area.bottom() + 1 - panel.height(), iconBelow);
    return {x, y};
}
