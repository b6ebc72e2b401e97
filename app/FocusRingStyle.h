#pragma once

#include <QProxyStyle>

/// The desktop's style with a focus ring that shows on every button: two pixels wide, in a
/// colour that stands out from the button's face by 3:1, filled buttons included (their face
/// is the highlight colour that rings are usually drawn in).
class FocusRingStyle : public QProxyStyle {
    Q_OBJECT
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget = nullptr) const override;
};
