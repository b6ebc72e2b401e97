#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

/// The room the panel may take: the screen's available area on the far side of the tray icon
/// (or of the cursor, where the tray reports no icon). A tray that reserves no space lies
/// inside the available area, and the panel must still leave its icon in sight.
QRect panelArea(const QRect& iconGeometry, const QPoint& cursor, const QRect& available);

/// Where the panel opens: next to the tray icon when the tray reports where the icon is,
/// otherwise by the cursor; always inside panelArea(), so never over the icon.
QPoint panelPosition(const QRect& iconGeometry, const QPoint& cursor, const QSize& panel,
                     const QRect& available);
