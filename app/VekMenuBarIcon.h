#pragma once

#include "session/StatusTexts.h"

#include <QIcon>
#include <QPalette>
#include <QString>

/// The picture that stands for the app in the tray or menu bar.
namespace VekMenuBarIcon {
/// The process-wide icon, built on first use and kept; never null.
QIcon image();

/// The icon as the tray shows it. macOS draws the mask in the menu bar's colour itself; other
/// trays show pixels as they are. There the glyph takes the ink that reads on a tray of the
/// desktop's theme (`palette`: dark ink in a light theme, light ink in a dark one), with a rim of
/// the other ink, so that its outline still shows on a tray that does not follow the theme. A
/// failed build's badge is red.
QIcon forTray(StatusTexts::TrayBadge badge = StatusTexts::TrayBadge::None);
QIcon forTray(StatusTexts::TrayBadge badge, const QPalette& palette);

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
