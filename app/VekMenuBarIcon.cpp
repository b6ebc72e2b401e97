#include "app/VekMenuBarIcon.h"

#include "app/VekSymbols.h"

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
using StatusTexts::TrayBadge;

/// The colour of the glyph's most opaque pixel.
QColor inkOf(const QPixmap& glyph) {
    const QImage image = glyph.toImage().convertToFormat(QImage::Format_ARGB32);
    QColor ink(Qt::black);
    int best = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qAlpha(pixel) > best) {
                best = qAlpha(pixel);
                ink = QColor(qRed(pixel), qGreen(pixel), qBlue(pixel));
            }
        }
    }
    return ink;
}

/// `glyph` with the badge cut into its lower right corner, in the glyph's own colour.
QPixmap badged(const QPixmap& glyph, TrayBadge badge) {
    if (badge == TrayBadge::None)
        return glyph;
    QPixmap result = glyph;
    const qreal side = glyph.width() / glyph.devicePixelRatio();
    const qreal radius = side * 0.26;
    const QPointF centre(side - radius, side - radius);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(centre, radius + side * 0.08, radius + side * 0.08);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const QColor ink = Qt::black;
    switch (badge) {
    case TrayBadge::Working:
        painter.setPen(QPen(ink, side * 0.09));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centre, radius * 0.8, radius * 0.8);
        break;
    case TrayBadge::Ready:
        painter.setBrush(ink);
        painter.drawEllipse(centre, radius, radius);
        break;
    case TrayBadge::Failed: {
        painter.setBrush(ink);
        const qreal bar = side * 0.11;
        painter.drawRect(QRectF(centre.x() - bar / 2, centre.y() - radius, bar, radius * 1.15));
        painter.drawEllipse(QPointF(centre.x(), centre.y() + radius * 0.6), bar * 0.6, bar * 0.6);
        break;
    }
    case TrayBadge::None:
        break;
    }
    painter.end();
    // The mask keeps one colour: the badge takes the glyph's.
    return VekSymbols::tinted(result, inkOf(glyph));
}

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

QIcon withBadge(TrayBadge badge) {
    if (badge == TrayBadge::None)
        return image();
    QIcon result;
    for (const int size : {16, 18, 22, 24, 32, 48, 64}) {
        for (const qreal ratio : {1.0, 2.0})
            result.addPixmap(badged(image().pixmap(QSize(size, size), ratio), badge));
    }
    result.setIsMask(true);
    return result;
}

QIcon forTray(TrayBadge badge) {
#ifdef Q_OS_MACOS
    return withBadge(badge);
#else
    static QIcon icons[4];
    QIcon& icon = icons[int(badge)];
    if (icon.isNull()) {
        const QIcon mask = withBadge(badge);
        for (const int size : {16, 22, 24, 32, 48, 64}) {
            for (const qreal ratio : {1.0, 2.0})
                icon.addPixmap(rimmed(mask, size, ratio));
        }
    }
    return icon;
#endif
}

QIcon image() {
    static const QIcon icon = [] { return load(resourcePath); }();
    return icon;
}

} // namespace VekMenuBarIcon
