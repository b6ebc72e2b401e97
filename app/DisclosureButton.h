#pragma once

#include <QToolButton>

/// The title of a section that opens and closes below it: an arrow and a text. Assistive
/// technology hears a button that expands, with its state, not a check box.
class DisclosureButton : public QToolButton {
    Q_OBJECT
public:
    explicit DisclosureButton(QWidget* parent = nullptr);

    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);

Q_SIGNALS:
    void expandedChanged(bool expanded);

private:
    bool m_expanded = false;
};
