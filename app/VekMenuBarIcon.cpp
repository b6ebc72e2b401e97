#include "app/VekMenuBarIcon.h"

#include "app/PanelStyle.h"
#include "app/VekSymbols.h"

#include <QFile>
#include <QGuiApplication>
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
    // ARGB32 holds colours not multiplied by alpha, so a half-transparent pixel still gives its
    // true colour. A fully transparent glyph leaves the ink black.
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

/// Where the badge sits on an icon `side` pixels wide: its lower right corner.
struct BadgeSpot {
    explicit BadgeSpot(qreal side)
        : radius(side * 0.26)
        , centre(side - radius, side - radius)
        , bar(side * 0.11) {}
    qreal radius;
    QPointF centre;
    qreal bar; // the width of the stroke of the failed badge's "!"
};

/// Draws the "!" of the failed badge in `colour`.
void drawExclamation(QPainter& painter, const BadgeSpot& spot, const QColor& colour) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRect(QRectF(spot.centre.x() - spot.bar / 2, spot.centre.y() - spot.radius * 0.75,
                            spot.bar, spot.radius * 0.95));
    painter.drawEllipse(QPointF(spot.centre.x(), spot.centre.y() + spot.radius * 0.55),
                        spot.bar * 0.6, spot.bar * 0.6);
}

/// `glyph` with the badge cut into its lower right corner, in the glyph's own colour.
QPixmap badged(const QPixmap& glyph, TrayBadge badge) {
    if (badge == TrayBadge::None)
        return glyph;
    QPixmap result = glyph;
    const qreal side = glyph.width() / glyph.devicePixelRatio();
    const BadgeSpot spot(side);
    const qreal radius = spot.radius;
    const QPointF centre = spot.centre;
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
    case TrayBadge::Failed:
        drawExclamation(painter, spot, ink);
        break;
    case TrayBadge::None:
        break;
    }
    painter.end();
    // The mask keeps one colour: the badge takes the glyph's.
    return VekSymbols::tinted(result, inkOf(glyph));
}

/// The tray's picture at `size`: the glyph in `ink` with a rim of `rim` around it; a failed
/// badge as a red disc (in a red that reads on a tray of `palette`'s theme) with its "!" in the
/// rim's colour.
QPixmap rimmed(const QIcon& mask, int size, qreal ratio, TrayBadge badge, const QPalette& palette) {
    const bool dark = PanelStyle::isDark(palette);
    const QColor ink = dark ? QColor(0xf2, 0xf2, 0xf2) : QColor(0x1e, 0x1e, 0x1e);
    const QColor rimColour = dark ? QColor(0x1e, 0x1e, 0x1e) : QColor(0xf2, 0xf2, 0xf2);
    const QPixmap glyph = mask.pixmap(QSize(size, size), ratio);
    const QPixmap rim = VekSymbols::tinted(glyph, rimColour);
    QPixmap result(glyph.size());
    result.setDevicePixelRatio(glyph.devicePixelRatio());
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal step = 1.0 / glyph.devicePixelRatio();
    for (const QPointF offset :
         {QPointF(-step, 0), QPointF(step, 0), QPointF(0, -step), QPointF(0, step)})
        painter.drawPixmap(offset, rim);
    painter.drawPixmap(0, 0, VekSymbols::tinted(glyph, ink));
    if (badge == TrayBadge::Failed) {
        const BadgeSpot spot(size);
        painter.setPen(QPen(rimColour, step));
        // A full red, as deep or as bright as a graphic needs against the theme's colour.
        const QColor red = dark ? QColor(0xff, 0x4d, 0x40) : QColor(0xd3, 0x2f, 0x2f);
        painter.setBrush(PanelStyle::readableOn(red, palette.color(QPalette::Window),
                                                PanelStyle::graphicContrast));
        painter.drawEllipse(spot.centre, spot.radius, spot.radius);
        drawExclamation(painter, spot, rimColour);
    }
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
    // An icon assembled from pixmaps does not inherit the mask flag of image().
    result.setIsMask(true);
    return result;
}

QIcon forTray(TrayBadge badge) {
    return forTray(badge, QGuiApplication::palette());
}

QIcon forTray(TrayBadge badge, const QPalette& palette) {
#ifdef Q_OS_MACOS
    Q_UNUSED(palette);
    return withBadge(badge);
#else
    static QIcon icons[4][2];
    QIcon& icon = icons[int(badge)][PanelStyle::isDark(palette) ? 1 : 0];
    if (icon.isNull()) {
        const QIcon mask = withBadge(badge);
        for (const int size : {16, 22, 24, 32, 48, 64}) {
            for (const qreal ratio : {1.0, 2.0})
                icon.addPixmap(rimmed(mask, size, ratio, badge, palette));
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
