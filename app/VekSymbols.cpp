/*
 * Finds a picture for a symbol name and, on request, recolours it. A name is first looked up among
 * theme icon names, then as a bundled SVG, and a null icon comes back when neither exists. Tinting
 * works on pixels rather than on the icon, so a tinted icon is assembled from pixmaps rendered at
 * fixed sizes, while an untinted one is passed on as found.
 */
#include "app/VekSymbols.h"

#include <QFile>
#include <QHash>
#include <QPainter>

namespace VekSymbols {
namespace {
// The first theme name the desktop has wins, so the order in themeNames() decides which picture
// shows.
QIcon untinted(const QString& symbol) {
    for (const QString& name : themeNames(symbol)) {
        if (QIcon::hasThemeIcon(name))
            return QIcon::fromTheme(name);
    }
    const QString bundled = QStringLiteral(":/tessik-vek/symbols/%1.svg").arg(symbol);
    if (QFile::exists(bundled))
        return QIcon(bundled);
    return {};
}
} // namespace

QStringList themeNames(const QString& symbol) {
    static const QHash<QString, QStringList> names = {
        {QStringLiteral("circle.fill"),
         {QStringLiteral("media-record-symbolic"), QStringLiteral("media-record")}},
        {QStringLiteral("clock"),
         {QStringLiteral("alarm-symbolic"), QStringLiteral("chronometer")}},
        {QStringLiteral("clock.fill"),
         {QStringLiteral("appointment-soon-symbolic"), QStringLiteral("appointment-soon")}},
        {QStringLiteral("hammer.fill"),
         {QStringLiteral("run-build"), QStringLiteral("applications-engineering-symbolic")}},
        {QStringLiteral("exclamationmark.triangle.fill"),
         {QStringLiteral("dialog-warning-symbolic"), QStringLiteral("dialog-warning")}},
        {QStringLiteral("chevron.down"),
         {QStringLiteral("pan-down-symbolic"), QStringLiteral("go-down")}},
        {QStringLiteral("checkmark"),
         {QStringLiteral("object-select-symbolic"), QStringLiteral("object-select")}},
        {QStringLiteral("scope"),
         {QStringLiteral("find-location-symbolic"), QStringLiteral("system-search")}},
    };
    // An unlisted symbol gives an empty list, which sends untinted() straight to the bundled file.
    return names.value(symbol);
}

QPixmap tinted(const QPixmap& glyph, const QColor& colour) {
    QPixmap copy(glyph.size());
    copy.setDevicePixelRatio(glyph.devicePixelRatio());
    copy.fill(Qt::transparent);
    QPainter painter(&copy);
    painter.drawPixmap(0, 0, glyph);
    // SourceIn keeps the alpha already painted and replaces only the colour, so the glyph has to
    // be drawn before the fill.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(copy.rect(), colour);
    painter.end();
    return copy;
}

QPixmap pixmap(const QString& symbol, int size, const QColor& tint, qreal ratio) {
    const QIcon base = untinted(symbol);
    if (base.isNull())
        return {};
    QPixmap drawn = base.pixmap(QSize(size, size), ratio);
    if (!tint.isValid() || drawn.isNull())
        return drawn;
    return tinted(drawn, tint);
}

QIcon icon(const QString& symbol, const QColor& tint) {
    if (!tint.isValid())
        return untinted(symbol);
    QIcon result;
    // Six pixmaps, from 16 to 64 pixels a side (32 at ratio 2). For a symbol without a picture
    // each one is null, addPixmap() ignores it, and the result stays null.
    for (const int size : {16, 24, 32}) {
        for (const qreal ratio : {1.0, 2.0})
            result.addPixmap(pixmap(symbol, size, tint, ratio));
    }
    return result;
}

} // namespace VekSymbols
