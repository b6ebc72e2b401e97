/*
 * Presses the focused button when Return or Enter reaches the window without a widget having
 * handled it. activateButtonsOnReturn() puts a filter on the window, and the filter consumes the
 * press only when the focused widget is a push or tool button.
 */
#include "app/KeyboardButtons.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

namespace {
/// Sees the key presses that the window's widgets leave unhandled on their way up to it.
class ReturnPresses : public QObject {
public:
    explicit ReturnPresses(QWidget& window)
        : QObject(&window)
        , m_window(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != &m_window || event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // Enter on the number pad carries KeypadModifier, so that one is masked out; Shift+Return
        // is left alone.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        QWidget* focused = m_window.focusWidget();
        if (!focused || !focused->isEnabled() || !focused->isVisible())
            return false;
        if (auto* tool = qobject_cast<QToolButton*>(focused)) {
            // A delayed menu belongs to press-and-hold, so Return clicks such a button instead.
            if (tool->menu() && tool->popupMode() != QToolButton::DelayedPopup)
                tool->showMenu();
            else
                tool->click();
            return true;
        }
        if (auto* push = qobject_cast<QPushButton*>(focused)) {
            push->click();
            return true;
        }
        return false;
    }

private:
    QWidget& m_window;
};
} // namespace

void activateButtonsOnReturn(QWidget& window) {
    // The window owns the filter as its child and deletes it.
    window.installEventFilter(new ReturnPresses(window));
}
