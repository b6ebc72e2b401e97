/*
 * Builds the small widgets of the panel with shared names, sizes and fonts. The functions return
 * new widgets that belong to the given parent, and the callers place them in layouts.
 */
#include "app/PanelWidgets.h"

#include "app/PanelStyle.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>

namespace PanelWidgets {
namespace {
class Divider : public QWidget {
public:
    Divider(QWidget* parent, const QString& name)
        : QWidget(parent) {
        setObjectName(name);
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Read at each paint, so the rule follows a palette change without further code.
        QColor colour = palette().color(QPalette::WindowText);
        colour.setAlphaF(0.16);
        painter.fillRect(rect(), colour);
    }
};
} // namespace

QWidget* divider(QWidget* parent, const QString& name) {
    return new Divider(parent, name);
}

void setTextColour(QWidget* widget, const QColor& colour) {
    // Labels, fields and buttons draw with different roles, hence the three. A role set here no
    // longer follows the parent's palette, so callers set it again after a theme change, as
    // PanelHeader::tint() does.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

QPushButton* commandButton(const QString& text, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    // In a dialog, an auto-default button could be pressed by Return while the focus is elsewhere.
    button->setAutoDefault(false);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return button;
}

QPushButton* menuEntryButton(const QString& text, const QString& name, QWidget* parent) {
    auto* button = commandButton(text, name, parent);
    button->setFlat(true);
    // PanelStyle::styleSheet() matches this property for the hover colours.
    button->setProperty("menuEntry", true);
    return button;
}

QLabel* sectionHeading(const QString& text, const QString& name, QWidget* parent) {
    auto* heading = new QLabel(text, parent);
    heading->setObjectName(name);
    // The size comes from the parent's font, so the parent must not be null.
    QFont font = PanelStyle::extraSmallFont(parent->font());
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    return heading;
}
} // namespace PanelWidgets
