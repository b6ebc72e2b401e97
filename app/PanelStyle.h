#pragma once

#include "session/StatusTexts.h"

#include <QColor>
#include <QFont>
#include <QPalette>

/// How the panel's named colours and text sizes map onto the desktop's palette and fonts.
namespace PanelStyle {
/// Whether `palette` is a dark theme (light text on a dark window).
bool isDark(const QPalette& palette);

/// The colour of `role` that reads well on the palette's window colour.
QColor colour(StatusTexts::ColourRole role, const QPalette& palette);

/// Dimmed text: the palette's text blended towards its window colour.
QColor secondaryText(const QPalette& palette);

/// The caption size below the normal text, and the next smaller one.
QFont smallFont(const QFont& base);
QFont extraSmallFont(const QFont& base);
} // namespace PanelStyle
