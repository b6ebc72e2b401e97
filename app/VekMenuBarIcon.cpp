#include "VekMenuBarIcon.h"

#include "VekSymbols.h"

#include <QFile>
#include <QPainter>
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

namespace {
QPixmap rimmed(const QIcon& mask, int size, qreal ratio) {
    const QPixmap glyph = mask.pixmap(QSize(size, size), ratio);
    const QPixmap rim = VekSymbols::tinted(glyph, QColor(0x20, 0x20, 0x20, 170));
    const QPixmap light = VekSymbols::tinted(glyph, QColor(0xf2, 0xf2, 0xf2));
    QPixmap result(glyph.size());
    result.setDevicePixelRatio(glyph.devicePixelRatio());
    result.fill(Qt::transparent);
    QPainter painter(&result);
    const qreal step = 1.0 / glyph.devicePixelRatio();
    for (const QPointF offset :
         {QPointF(-step, 0), QPointF(step, 0), QPointF(0, -step), QPointF(0, step)})
        painter.drawPixmap(offset, rim);
    painter.drawPixmap(0, 0, light);
    return result;
}
} // namespace

QIcon forTray() {
#ifdef Q_OS_MACOS
    return image();
#else
    static const QIcon icon = [] {
        QIcon result;
        for (const int size : {16, 22, 24, 32, 48, 64}) {
            for (const qreal ratio : {1.0, 2.0})
                result.addPixmap(rimmed(image(), size, ratio));
        }
        return result;
    }();
    return icon;
#endif
}

QIcon image() {
    static const QIcon icon = [] { return load(resourcePath); }();
    return icon;
}

} // namespace VekMenuBarIcon
