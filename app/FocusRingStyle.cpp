#include "app/FocusRingStyle.h"

#include "app/PanelStyle.h"

#include <QAbstractButton>
#include <QPainter>
#include <QStyleOption>

namespace {
/// Draws the ring on `widget` when it is a button that the keyboard gave the focus. Styles
/// draw their own ring in different places (a frame of the bevel, a focus rectangle), so this
/// one is drawn over whatever they drew.
void drawRing(const QStyleOption* option, QPainter* painter, const QWidget* widget) {
    const auto* button = qobject_cast<const QAbstractButton*>(widget);
    if (!button || !option->state.testFlag(QStyle::State_HasFocus) ||
        !option->state.testFlag(QStyle::State_KeyboardFocusChange))
        return;
    const bool filled = button->property("prominent").toBool();
    const QColor face = filled ? PanelStyle::prominentFace(button->palette())
                               : PanelStyle::buttonFace(button->palette());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(PanelStyle::focusRing(face, button->palette()), 2));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(QRectF(button->rect()).adjusted(2, 2, -2, -2), 3, 3);
    painter->restore();
}
} // namespace

void FocusRingStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                   QPainter* painter, const QWidget* widget) const {
    // Buttons drawn by style rules ask for their ring here.
    if (element == PE_FrameFocusRect && qobject_cast<const QAbstractButton*>(widget)) {
        drawRing(option, painter, widget);
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void FocusRingStyle::drawControl(ControlElement element, const QStyleOption* option,
                                 QPainter* painter, const QWidget* widget) const {
    QProxyStyle::drawControl(element, option, painter, widget);
    if (element == CE_PushButton)
        drawRing(option, painter, widget);
}

void FocusRingStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                        QPainter* painter, const QWidget* widget) const {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    if (control == CC_ToolButton)
        drawRing(option, painter, widget);
}
