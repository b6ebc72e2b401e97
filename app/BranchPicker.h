#pragma once

#include <QWidget>

class BranchChooser;
class PreviewSession;
class QCompleter;
class QLabel;
class QLineEdit;
class QMenu;
class QToolButton;
class QWidgetAction;

/// The branch to build: a field that completes from the host's branches, a menu of them (on
/// our own host a filtered, scrolling chooser), and, under the field, why the typed name
/// cannot be built.
class BranchPicker : public QWidget {
    Q_OBJECT
public:
    explicit BranchPicker(PreviewSession& session, QWidget* parent = nullptr);

Q_SIGNALS:
    /// The branch menu's entries were made anew (the host's branches changed).
    void menuFilled();

protected:
    void changeEvent(QEvent* event) override;

private:
    void buildRow();
    void showBranch();
    void showBranches();
    void showPhase();
    void showProblem();
    /// Fills the menu: one entry per branch, or the chooser on our own host.
    void fillMenu();
    void markCurrent();
    void choose(const QString& name);

    PreviewSession& m_session;
    QWidget* m_row = nullptr;
    QLineEdit* m_field = nullptr;
    QToolButton* m_button = nullptr;
    QMenu* m_menu = nullptr;
    QCompleter* m_completer = nullptr;
    QLabel* m_problem = nullptr;
    BranchChooser* m_chooser = nullptr;
    QWidgetAction* m_chooserAction = nullptr;
};
