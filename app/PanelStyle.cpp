#include "app/PanelStyle.h"

namespace PanelStyle {

bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

QColor secondaryText(const QPalette& palette) {
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    const qreal keep = 0.62;
    return QColor::fromRgbF(text.redF() * keep + window.redF() * (1 - keep),
                            text.greenF() * keep + window.greenF() * (1 - keep),
                            text.blueF() * keep + window.blueF() * (1 - keep));
}

QColor colour(StatusTexts::ColourRole role, const QPalette& palette) {
    const bool dark = isDark(palette);
    switch (role) {
    case StatusTexts::ColourRole::Green:
        return dark ? QColor(0x4c, 0xd9, 0x64) : QColor(0x1f, 0x9d, 0x3a);
    case StatusTexts::ColourRole::Orange:
        return dark ? QColor(0xff, 0xa8, 0x3d) : QColor(0xd0, 0x6b, 0x00);
    case StatusTexts::ColourRole::Red:
        return dark ? QColor(0xff, 0x6b, 0x61) : QColor(0xd3, 0x2f, 0x2f);
    case StatusTexts::ColourRole::Secondary:
        return secondaryText(palette);
    }
    return palette.color(QPalette::WindowText);
}

namespace {
QFont scaled(const QFont& base, qreal factor) {
    QFont font = base;
    if (base.pointSizeF() > 0)
        font.setPointSizeF(base.pointSizeF() * factor);
    else
        font.setPixelSize(qMax(8, qRound(base.pixelSize() * factor)));
    return font;
}
} // namespace

QFont smallFont(const QFont& base) {
    return scaled(base, 0.9);
}

QFont extraSmallFont(const QFont& base) {
    return scaled(base, 0.8);
}

} // namespace PanelStyle
