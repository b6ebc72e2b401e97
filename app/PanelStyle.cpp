/*
 * Derives the panel's colours, style rules and font sizes from a palette or a base font. The
 * colour functions rest on readableOn(), which shifts a colour's lightness until contrastRatio()
 * reaches the wanted minimum. Nothing is cached, so callers ask again after a palette change.
 */
#include "app/PanelStyle.h"

#include <QWidget>

#include <cmath>

namespace PanelStyle {

bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

double luminance(const QColor& colour) {
    // Screen channels are gamma-encoded and must be made linear before they are weighted: a
    // channel of 0.5 carries only about 0.21 of full light.
    const auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) +
           0.0722 * linear(rgb.blueF());
}

double contrastRatio(const QColor& a, const QColor& b) {
    const double first = luminance(a);
    const double second = luminance(b);
    // The 0.05 keeps the divisor above zero for black; white on black gives 1.05 / 0.05 = 21.
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

QColor readableOn(const QColor& colour, const QColor& background, double minimum) {
    // At a background luminance of 0.18, black reaches 0.23 / 0.05 = 4.6 and white 1.05 / 0.23 =
    // about 4.57, so the direction chosen here always has room for the default minimum of 4.5.
    const bool darken = luminance(background) > 0.18;
    QColor adjusted = colour.toHsl();
    // Lightness moves in small steps, so the hue stays and the colour moves no further than
    // it must; at black or white it can go no further.
    for (int step = 0; step < 100 && contrastRatio(adjusted, background) < minimum; ++step) {
        const double lightness = adjusted.hslSaturationF() >= 0 ? adjusted.lightnessF() : 0.5;
        const double next = std::clamp(lightness + (darken ? -0.01 : 0.01), 0.0, 1.0);
        adjusted.setHslF(adjusted.hslHueF(), adjusted.hslSaturationF(), float(next),
                         adjusted.alphaF());
        if (next <= 0.0 || next >= 1.0)
            break;
    }
    return adjusted.toRgb();
}

QColor secondaryText(const QPalette& palette) {
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    const qreal keep = 0.62;
    // Black text on a white window blends to a grey of 0.38, with a contrast of about 6.2, and is
    // left as it is; a weaker pair is shifted by readableOn().
    const QColor blended = QColor::fromRgbF(text.redF() * keep + window.redF() * (1 - keep),
                                            text.greenF() * keep + window.greenF() * (1 - keep),
                                            text.blueF() * keep + window.blueF() * (1 - keep));
    return readableOn(blended, window);
}

QColor buttonFace(const QPalette& palette) {
    const QColor button = palette.color(QPalette::Button);
    // The factors are percentages: a light grey of 240 becomes 240 / 1.08 = 222.
    return isDark(palette) ? button.lighter(135) : button.darker(108);
}

namespace {
/// Text of the panel stands on its window or on a button's face.
QColor readableInPanel(const QColor& colour, const QPalette& palette) {
    // When window and face lie on the same side of readableOn()'s threshold, the second pass moves
    // the colour further the same way and does not undo the first.
    return readableOn(readableOn(colour, palette.color(QPalette::Window)), buttonFace(palette));
}
} // namespace

QColor colour(StatusTexts::ColourRole role, const QPalette& palette) {
    const bool dark = isDark(palette);
    switch (role) {
    case StatusTexts::ColourRole::Green:
        return readableInPanel(dark ? QColor(0x4c, 0xd9, 0x64) : QColor(0x1f, 0x9d, 0x3a), palette);
    case StatusTexts::ColourRole::Orange:
        return readableInPanel(dark ? QColor(0xff, 0xa8, 0x3d) : QColor(0xd0, 0x6b, 0x00), palette);
    case StatusTexts::ColourRole::Red:
        return readableInPanel(dark ? QColor(0xff, 0x6b, 0x61) : QColor(0xd3, 0x2f, 0x2f), palette);
    case StatusTexts::ColourRole::Secondary:
        return secondaryText(palette);
    }
    // Reached by a role without a case above, which takes the window's text colour unadjusted.
    return palette.color(QPalette::WindowText);
}

QColor prominentFace(const QPalette& palette) {
    // The face is the background here: it moves away from the text's colour.
    const QColor text = palette.color(QPalette::HighlightedText);
    // White text makes the highlight darker, black text makes it lighter.
    return readableOn(palette.color(QPalette::Highlight), text);
}

QColor focusRing(const QColor& face, const QPalette& palette) {
    // A highlight equal to the face starts at a contrast of 1 and is shifted until it reaches 3.
    const QColor ring = readableOn(palette.color(QPalette::Highlight), face, graphicContrast);
    if (contrastRatio(ring, face) >= graphicContrast)
        return ring;
    // A face in the highlight's own colour, a filled button's.
    const QColor text = palette.color(QPalette::HighlightedText);
    const QColor other = palette.color(QPalette::WindowText);
    return contrastRatio(text, face) >= contrastRatio(other, face) ? text : other;
}

QString styleSheet(const QPalette& palette) {
    const QString face = prominentFace(palette).name();
    const QString text = palette.color(QPalette::HighlightedText).name();
    // The selectors match dynamic properties; menuEntryButton() sets menuEntry.
    return QStringLiteral("QPushButton[prominent=\"true\"] { background-color: %1; color: %2; }"
                          "QPushButton[menuEntry=\"true\"]:hover { background-color: %1;"
                          " color: %2; }")
        .arg(face, text);
}

void applyStyleSheet(QWidget& widget, const QString& base) {
    const QString sheet = base + styleSheet(widget.palette());
    // Setting a style sheet sends a style change, so without this test a caller that runs on such
    // changes would trigger itself again.
    if (widget.styleSheet() != sheet)
        widget.setStyleSheet(sheet);
}

namespace {
QFont scaled(const QFont& base, qreal factor) {
    QFont font = base;
    // A font sized in pixels reports a point size of -1. Its scaled size is held at 8 or more: 9
    // pixels times 0.8 rounds to 7 and becomes 8.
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
