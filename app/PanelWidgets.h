#pragma once

#include <QColor>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

/// The small pieces the panel's sections are built from.
namespace PanelWidgets {
/// The size of the panel's symbols.
inline constexpr int symbolSize = 14;

/// A thin rule in a colour between the text and the window, so it suits light and dark.
QWidget* divider(QWidget* parent, const QString& name);

/// Draws the widget's text (label, field and button text alike) in `colour`.
void setTextColour(QWidget* widget, const QColor& colour);

/// A button stretched to the panel's width.
QPushButton* commandButton(const QString& text, const QString& name, QWidget* parent);

/// A flat button that reads as an entry of a menu.
QPushButton* menuEntryButton(const QString& text, const QString& name, QWidget* parent);

/// A section heading in extra-small semibold text; its colour is the secondary one.
QLabel* sectionHeading(const QString& text, const QString& name, QWidget* parent);
} // namespace PanelWidgets
