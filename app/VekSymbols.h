#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

/// The named symbols the panel shows, drawn from the desktop's icon theme where it has a
/// matching icon, otherwise from small bundled SVGs.
namespace VekSymbols {
/// The freedesktop icon-theme names tried for `symbol`, best first; empty for unknown names.
QStringList themeNames(const QString& symbol);

/// The icon for `symbol`. With a valid `tint`, every pixel is drawn in that colour, so theme
/// and bundled icons alike read as one monochrome glyph. Never null for a known symbol.
QIcon icon(const QString& symbol, const QColor& tint = {});

/// `glyph` with every drawn pixel in `colour`, keeping its shape and transparency.
QPixmap tinted(const QPixmap& glyph, const QColor& colour);

/// The symbol drawn at `size` device-independent pixels, tinted as in icon().
QPixmap pixmap(const QString& symbol, int size, const QColor& tint = {}, qreal ratio = 1.0);
} // namespace VekSymbols
