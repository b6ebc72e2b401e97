#pragma once

#include "session/StatusTexts.h"

#include <QIcon>
#include <QString>

/// The picture that stands for the app in the tray or menu bar.
namespace VekMenuBarIcon {
/// The process-wide icon, built on first use and kept; never null.
QIcon image();

/// The icon as the tray shows it. macOS draws the mask in the menu bar's colour itself; other
/// trays show pixels as they are, and their panels may be light or dark whatever the app's
/// theme, so there the glyph is light with a thin dark rim, which reads on both.
QIcon forTray(StatusTexts::TrayBadge badge = StatusTexts::TrayBadge::None);

/// The icon with `badge` in its lower right corner, cut out of the glyph so that it reads at
/// tray size; still a monochrome mask (a ring while working, a dot when ready, a bar and dot
/// when failed).
QIcon withBadge(StatusTexts::TrayBadge badge);

/// Builds the icon from the SVG at `path`: a monochrome mask icon when it loads, otherwise the
/// theme's stand-in (or, without one, the bundled fallback symbol).
QIcon load(const QString& path);

/// Where the bundled icon lives in the resources.
inline const QString resourcePath = QStringLiteral(":/tessik-vek/Vek.svg");
} // namespace VekMenuBarIcon
