/*
 * Keeps the branch field, its completions, the branch menu and the problem text in step with the
 * session, which owns the branch name. Typing, completing and choosing from the menu all go to the
 * session's setBranch(); the widgets then follow the session's signals. The menu holds either
 * plain entries or the chooser widget, depending on the host, and is refilled when the branches or
 * the host's slots change.
 */
#include "app/BranchPicker.h"

#include "app/BranchChooser.h"
#include "app/PanelStyle.h"
#include "app/PanelWidgets.h"
#include "app/PreviewMenu.h"
#include "app/VekSymbols.h"
#include "core/BranchName.h"
#include "session/PreviewSession.h"

#include <QCompleter>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QStringListModel>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

using PanelWidgets::symbolSize;

BranchPicker::BranchPicker(PreviewSession& session, QWidget* parent)
    : QWidget(parent)
    , m_session(session) {
    setObjectName(QStringLiteral("branchPicker"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    // Needs the column layout above, because it adds the row through layout(). It also makes
    // m_menu, which the connections below use.
    buildRow();
    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("branchProblem"));
    m_problem->setFont(PanelStyle::smallFont(font()));
    m_problem->setWordWrap(true);
    m_problem->hide();
    column->addWidget(m_problem);
    // Built once: the menu's clear() leaves it alone (it belongs to the picker), so a choice
    // made from inside it never deletes what is handling the choice.
    m_chooser =
        new BranchChooser(m_session, PreviewMenu::panelWidth - 2 * PreviewMenu::margin, this);
    m_chooserAction = new QWidgetAction(this);
    m_chooserAction->setDefaultWidget(m_chooser);
    connect(m_chooser, &BranchChooser::chosen, this, &BranchPicker::choose);
    // The menu may hold plain entries instead, and then the chooser has nothing to prepare.
    connect(m_menu, &QMenu::aboutToShow, this, [this] {
        if (m_menu->actions().contains(m_chooserAction))
            m_chooser->prepareToOpen();
    });

    connect(&m_session, &PreviewSession::branchChanged, this, &BranchPicker::showBranch);
    connect(&m_session, &PreviewSession::branchesChanged, this, &BranchPicker::showBranches);
    connect(&m_session, &PreviewSession::phaseChanged, this, &BranchPicker::showPhase);
    // Our own host (it tells its slots) gets the chooser and the reasons under the field.
    connect(&m_session, &PreviewSession::hostSlotsChanged, this, &BranchPicker::showBranches);
    connect(&m_session, &PreviewSession::hostSlotsChanged, this, &BranchPicker::showProblem);
    // The first showing of the session's state comes last: these calls reach the problem label,
    // the menu and the chooser, all of which must exist by now.
    showBranch();
    showBranches();
    showPhase();
}

void BranchPicker::buildRow() {
    m_row = new QWidget(this);
    m_row->setObjectName(QStringLiteral("branchRow"));
    auto* branchLayout = new QHBoxLayout(m_row);
    branchLayout->setContentsMargins(0, 0, 0, 0);
    branchLayout->setSpacing(6);
    m_field = new QLineEdit(m_row);
    m_field->setObjectName(QStringLiteral("branchField"));
    m_field->setPlaceholderText(QStringLiteral("Branch"));
    m_field->setAccessibleName(QStringLiteral("Branch"));
    m_field->setClearButtonEnabled(false);
    // textEdited, unlike textChanged, stays silent on setText(), so showBranch() writing into the
    // field does not send the name back to the session.
    connect(m_field, &QLineEdit::textEdited, &m_session, &PreviewSession::setBranch);
    // Return starts a build only when the session allows it; otherwise the key has no effect here.
    connect(m_field, &QLineEdit::returnPressed, this, [this] {
        if (m_session.canStart())
            m_session.start();
    });
    m_button = new QToolButton(m_row);
    m_button->setObjectName(QStringLiteral("branchMenuButton"));
    m_button->setToolTip(QStringLiteral("Choose a branch"));
    m_button->setAccessibleName(QStringLiteral("Choose a branch"));
    m_button->setAutoRaise(true);
    m_button->setFixedSize(24, 22);
    m_button->setIconSize(QSize(symbolSize, symbolSize));
    m_button->setPopupMode(QToolButton::InstantPopup);
    m_button->setIcon(
        VekSymbols::icon(QStringLiteral("chevron.down"), palette().color(QPalette::ButtonText)));
    m_menu = new QMenu(m_button);
    m_menu->setObjectName(QStringLiteral("branchMenu"));
    m_button->setMenu(m_menu);
    branchLayout->addWidget(m_field, 1);
    branchLayout->addWidget(m_button);
    layout()->addWidget(m_row);

    // The field completes from the loaded branches, matching any part of the name.
    m_completer = new QCompleter(new QStringListModel(this), this);
    m_completer->setCaseSensitivity(Qt::CaseInsensitive);
    m_completer->setFilterMode(Qt::MatchContains);
    m_completer->setMaxVisibleItems(10);
    m_field->setCompleter(m_completer);
    // A picked completion enters the field without textEdited, so the session has to be told
    // separately.
    connect(m_completer, qOverload<const QString&>(&QCompleter::activated), &m_session,
            &PreviewSession::setBranch);
}

void BranchPicker::showBranch() {
    // Only a real change reaches the field, so typing keeps its cursor and selection.
    if (m_field->text() != m_session.branch()) {
        m_field->setText(m_session.branch());
        // Show a long name from its start while nobody is typing in it.
        if (!m_field->hasFocus())
            m_field->setCursorPosition(0);
    }
    markCurrent();
    showProblem();
}

void BranchPicker::showBranches() {
    const QStringList branches = m_session.branches();
    auto* completions = qobject_cast<QStringListModel*>(m_completer->model());
    // Setting the list resets the model, and with it a completion popup that may be in use, so an
    // unchanged list is left alone.
    if (completions->stringList() != branches)
        completions->setStringList(branches);
    fillMenu();
}

void BranchPicker::showPhase() {
    const PreviewSession::Phase phase = m_session.phase();
    // Field and menu button are locked together while a build is queued or running; any other
    // phase unlocks them.
    m_row->setEnabled(!phase.is(SessionPhase::Kind::Queued) &&
                      !phase.is(SessionPhase::Kind::Building));
}

void BranchPicker::showProblem() {
    // Without the host's extras there is no check of the name, and the label stays hidden whatever
    // is typed.
    const std::optional<QString> problem =
        m_session.hostHasExtras() ? BranchName::problem(m_session.branch()) : std::nullopt;
    m_problem->setVisible(problem.has_value());
    m_problem->setText(problem.value_or(QString()));
    PanelWidgets::setTextColour(m_problem,
                                PanelStyle::colour(StatusTexts::ColourRole::Red, palette()));
}

void BranchPicker::fillMenu() {
    // Deletes the entries the menu made itself, so no pointer to an old entry may be kept across a
    // refill.
    m_menu->clear();
    const QStringList branches = m_session.branches();
    // Three cases: the chooser for a host with extras and at least one branch, a disabled note
    // when there are no branches on any host, and plain entries otherwise.
    if (m_session.hostHasExtras() && !branches.isEmpty()) {
        m_chooser->fill();
        m_menu->addAction(m_chooserAction);
    } else if (branches.isEmpty()) {
        m_menu->addAction(QStringLiteral("No branches loaded"))->setEnabled(false);
    } else {
        // The same width as the chooser's list, so either form of the menu fits the panel.
        const int widest = PreviewMenu::panelWidth - 2 * PreviewMenu::margin;
        for (const QString& name : branches) {
            QAction* entry =
                m_menu->addAction(m_menu->fontMetrics().elidedText(name, Qt::ElideMiddle, widest));
            // The visible text may be shortened in its middle, so the full name travels in the
            // data, where markCurrent() compares it, and in the tooltip.
            entry->setData(name);
            entry->setToolTip(name);
            connect(entry, &QAction::triggered, &m_session,
                    [this, name] { m_session.setBranch(name); });
        }
        // Only the plain entries need this; the chooser marks its own rows in fill().
        markCurrent();
    }
    m_menu->addSeparator();
    connect(m_menu->addAction(QStringLiteral("Refresh Branches")), &QAction::triggered, &m_session,
            &PreviewSession::refreshBranches);
    // Sent after the last entry is in, so a listener sees the finished menu.
    Q_EMIT menuFilled();
}

void BranchPicker::markCurrent() {
    const QIcon check = VekSymbols::icon(QStringLiteral("checkmark"));
    // Entries without data, such as the separator and "Refresh Branches", are not branches and
    // keep their icon as it is.
    for (QAction* entry : m_menu->actions())
        if (entry->data().isValid())
            entry->setIcon(entry->data().toString() == m_session.branch() ? check : QIcon());
    // Done even while the chooser is not in the menu; its list is then marked all the same, or is
    // empty.
    m_chooser->markCurrent();
}

void BranchPicker::choose(const QString& name) {
    // A click inside the embedded chooser triggers no menu action, so the menu has to be closed by
    // hand.
    m_menu->close();
    // After the list's own handling is over: choosing marks the list anew.
    QMetaObject::invokeMethod(
        &m_session,
        [session = QPointer<PreviewSession>(&m_session), name] {
            // The call runs later from the event loop; the guarded pointer turns it into nothing
            // if the session is gone by then.
            if (session)
                session->setBranch(name);
        },
        Qt::QueuedConnection);
}

void BranchPicker::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Colours follow a switch between light and dark.
    if (event->type() != QEvent::PaletteChange && event->type() != QEvent::StyleChange)
        return;
    // Both pointers are null until the constructor has made the widgets, so an event that comes
    // earlier skips them.
    if (m_button)
        m_button->setIcon(VekSymbols::icon(QStringLiteral("chevron.down"),
                                           palette().color(QPalette::ButtonText)));
    // Sets the text colour anew from the changed palette; the text itself comes out the same for
    // the same branch.
    if (m_problem)
        showProblem();
}
