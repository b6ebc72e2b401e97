/*
 * Holds one flag, m_expanded, and keeps the arrow, the accessible state and the expandedChanged
 * signal in step with it. A click from mouse, keyboard or assistive technology ends in
 * setExpanded(), as does a call from code. The accessible interface stores nothing: it reads the
 * flag from the button whenever it is asked.
 */
#include "app/DisclosureButton.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace {
class DisclosureAccessible : public QAccessibleWidget {
public:
    explicit DisclosureAccessible(DisclosureButton* button)
        : QAccessibleWidget(button, QAccessible::Button) {
        addControllingSignal(QStringLiteral("clicked(bool)"));
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name)
            return button()->text();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        state.expanded = button()->isExpanded();
        state.collapsed = !button()->isExpanded();
        return state;
    }

    QStringList actionNames() const override { return {pressAction()}; }

    void doAction(const QString& action) override {
        if (action == pressAction() && button()->isEnabled())
            button()->click();
    }

private:
    DisclosureButton* button() const { return static_cast<DisclosureButton*>(widget()); }
};

QAccessibleInterface* disclosureFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("DisclosureButton") && object && object->isWidgetType())
        return new DisclosureAccessible(static_cast<DisclosureButton*>(object));
    return nullptr;
}
} // namespace

DisclosureButton::DisclosureButton(QWidget* parent)
    : QToolButton(parent) {
    // The initialiser of a function-local static runs once, so the factory is installed with the
    // first button and not again for later ones.
    static const bool installed = [] {
        QAccessible::installFactory(disclosureFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setArrowType(Qt::RightArrow);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QToolButton::clicked, this, [this] { setExpanded(!m_expanded); });
}

void DisclosureButton::setExpanded(bool expanded) {
    // Ends a loop in which a slot of expandedChanged sets the same value again.
    if (expanded == m_expanded)
        return;
    m_expanded = expanded;
    setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    QAccessible::State changed;
    // The bits set here name the states that changed, not their new values. A client reads those
    // through state(), so m_expanded must be updated first.
    changed.expanded = true;
    changed.collapsed = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
    Q_EMIT expandedChanged(expanded);
}
