#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

/// Where the panel opens: next to the tray icon when the tray reports where the icon is,
/// otherwise by the cursor; always inside the screen's available area.
QPoint panelPosition(const QRect& iconGeometry, const QPoint& cursor, const QSize& panel,
                     const QRect& available);

/// The part of the screen's available area that the panel may take: clear of its edges by a
/// margin on every side.
QRect panelArea(const QRect& available);
