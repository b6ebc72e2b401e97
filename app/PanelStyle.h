#pragma once

#include "session/StatusTexts.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QWidget;

/// How the panel's named colours and text sizes map onto the desktop's palette and fonts. Every
/// text colour here reads on the palette's window colour at the usual contrast for body text
/// (4.5:1), whatever the palette.
namespace PanelStyle {
/// The least contrast of body text against its background, and of a focus ring or an icon
/// against what it stands on.
inline constexpr double textContrast = 4.5;
inline constexpr double graphicContrast = 3.0;

/// Whether `palette` is a dark theme (light text on a dark window).
bool isDark(const QPalette& palette);

/// The relative luminance of `colour` (0 black, 1 white), as contrast is measured on screens.
double luminance(const QColor& colour);
/// The contrast ratio of two colours, from 1 (the same) to 21 (black on white).
double contrastRatio(const QColor& a, const QColor& b);
/// `colour`, darkened on a light background or lightened on a dark one just enough to stand
/// out from `background` by `minimum`.
QColor readableOn(const QColor& colour, const QColor& background, double minimum = textContrast);

/// The colour of `role` that reads well on the palette's window colour and on its buttons.
QColor colour(StatusTexts::ColourRole role, const QPalette& palette);

/// Dimmed text: the palette's text blended towards its window colour, no further than reads.
QColor secondaryText(const QPalette& palette);

/// The face of a plain button as styles draw it: shaded away from the palette's button colour,
/// lighter in a dark theme (by about a third), a little darker in a light one.
QColor buttonFace(const QPalette& palette);

/// The face of a prominent (filled) button: the palette's highlight, deepened until its text
/// (the highlighted text colour) reads on it.
QColor prominentFace(const QPalette& palette);

/// The colour of a focus ring on a button whose face is `face`: the highlight where it stands out
/// from the face by 3:1, else a shade of it that does, else the text colour that does.
QColor focusRing(const QColor& face, const QPalette& palette);

/// Style rules of the panel's own: its filled buttons in colours that read, laid over the
/// panel's base rules.
QString styleSheet(const QPalette& palette);

/// Gives `widget` the style rules `base` with styleSheet() of its palette laid over them; only a
/// change is applied, so it may run on every palette or style change.
void applyStyleSheet(QWidget& widget, const QString& base);

/// The caption size below the normal text, and the next smaller one.
QFont smallFont(const QFont& base);
QFont extraSmallFont(const QFont& base);
} // namespace PanelStyle
