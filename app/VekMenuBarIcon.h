#pragma once

#include <QIcon>
#include <QString>

/// The picture that stands for the app in the tray or menu bar.
namespace VekMenuBarIcon {
/// The process-wide icon, built on first use and kept; never null.
QIcon image();

/// Builds the icon from the SVG at `path`: a monochrome mask icon when it loads, otherwise the
/// theme's stand-in (or, without one, the bundled fallback symbol).
QIcon load(const QString& path);

/// Where the bundled icon lives in the resources.
inline const QString resourcePath = QStringLiteral(":/tessik-vek/Vek.svg");
} // namespace VekMenuBarIcon
