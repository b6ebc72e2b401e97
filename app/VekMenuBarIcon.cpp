#include "VekMenuBarIcon.h"

#include "VekSymbols.h"

#include <QFile>
#include <QPixmap>

namespace VekMenuBarIcon {

QIcon load(const QString& path) {
    if (QFile::exists(path)) {
        QIcon icon(path);
        // An SVG that does not parse renders to a null pixmap.
        if (!icon.pixmap(18, 18).isNull()) {
            icon.setIsMask(true); // drawn in the panel's colour where the platform supports it
            return icon;
        }
    }
    return VekSymbols::icon(QStringLiteral("scope"));
}

QIcon image() {
    static const QIcon icon = [] {
        return load(resourcePath);
    }();
    return icon;
}

} // namespace VekMenuBarIcon
