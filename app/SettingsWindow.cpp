/*
 * Edits the stored settings through a draft: showSettings() copies them into the fields, save()
 * gathers the fields into a draft, has it checked, and stores it only when no field has a problem.
 * Closing any other way leaves the settings as they were. The relay part works apart from this: it
 * follows the session's connection and leaves the relay right after a confirmation, with no need
 * to save.
 */
#include "app/SettingsWindow.h"

#include "app/KeyboardButtons.h"
#include "app/PanelStyle.h"
#include "core/VekConfiguration.h"
#include "session/PreviewSession.h"
#include "session/SettingsDraft.h"
#include "session/StatusTexts.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// Finds the line under a field by name: "hostField" leads to "hostFieldProblem". addField() sets
// both names and gives both the same parent; a field made any other way would yield null here.
QLabel* problemLabel(QLineEdit* field) {
    return field->parentWidget()->findChild<QLabel*>(field->objectName() +
                                                     QStringLiteral("Problem"));
}

// An empty problem hides the line, so the same call also clears an earlier message.
void showProblem(QLineEdit* field, const QString& problem) {
    QLabel* label = problemLabel(field);
    label->setText(problem);
    label->setVisible(!problem.isEmpty());
}
} // namespace

SettingsWindow::SettingsWindow(PreviewSession& session, VekSettings& settings, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_session(session)
    , m_settings(settings) {
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(QStringLiteral("Settings — Tessik Vek"));
    setMinimumWidth(400);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(4);

    const StatusTexts::Naming defaults;
    m_host = addField(QStringLiteral("Build host"), QStringLiteral("hostField"),
                      VekConfiguration().host);
    m_teammate = addField(QStringLiteral("Teammate name"), QStringLiteral("teammateField"),
                          computerDisplayName());
    // The relay acts for the member its invitation named, whatever this field says.
    m_teammateNote =
        new QLabel(QStringLiteral("Your name comes from your relay invitation."), this);
    m_teammateNote->setObjectName(QStringLiteral("teammateNote"));
    m_teammateNote->setFont(PanelStyle::smallFont(font()));
    m_teammateNote->setWordWrap(true);
    // addField() puts the problem line right after the field, so the position one past the field
    // sets the note between the two.
    column->insertWidget(column->indexOf(m_teammate) + 1, m_teammateNote);
    m_localPort = addField(QStringLiteral("Local preview port"), QStringLiteral("localPortField"),
                           QString::number(VekConfiguration().localPort));
    m_appName =
        addField(QStringLiteral("App name"), QStringLiteral("appNameField"), defaults.appName);
    m_hostLabel = addField(QStringLiteral("Build host name"), QStringLiteral("hostLabelField"),
                           defaults.hostLabel);
    m_notifications = new QCheckBox(QStringLiteral("Show notifications"), this);
    m_notifications->setObjectName(QStringLiteral("notificationsBox"));
    column->addSpacing(6);
    column->addWidget(m_notifications);

    column->addSpacing(10);
    auto* relayHeading = new QLabel(QStringLiteral("Relay"), this);
    QFont bold = relayHeading->font();
    bold.setBold(true);
    relayHeading->setFont(bold);
    column->addWidget(relayHeading);
    m_relayState = new QLabel(this);
    m_relayState->setObjectName(QStringLiteral("relayState"));
    m_leaveRelay = new QPushButton(QStringLiteral("Leave Relay"), this);
    m_leaveRelay->setObjectName(QStringLiteral("leaveRelayButton"));
    column->addWidget(m_relayState);
    column->addWidget(m_leaveRelay, 0, Qt::AlignLeft);
    connect(m_leaveRelay, &QPushButton::clicked, this, &SettingsWindow::confirmLeaving);
    // The relay can be joined or left while the window is open, so the state follows this signal
    // as well as each showSettings().
    connect(&m_session, &PreviewSession::relayConnectedChanged, this, &SettingsWindow::showRelay);
    showRelay();

    column->addSpacing(10);
    column->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto* save = new QPushButton(QStringLiteral("Save"), this);
    save->setObjectName(QStringLiteral("saveButton"));
    save->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QWidget::close);
    connect(save, &QPushButton::clicked, this, &SettingsWindow::save);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    column->addLayout(buttons);
    activateButtonsOnReturn(*this);
}

// A plain QWidget has no default-button handling as QDialog does, so Return is handled here; a
// line edit leaves the key unaccepted and it travels up to the window.
void SettingsWindow::keyPressEvent(QKeyEvent* event) {
    // As in a dialog: Return in a field saves, Escape leaves without saving.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        save();
        break;
    case Qt::Key_Escape:
        close();
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

// Appends to the window's layout, so the order of calls is the order on screen, and the cast needs
// the QVBoxLayout to be installed first. The name must be unique in the window, as problemLabel()
// searches by it.
QLineEdit* SettingsWindow::addField(const QString& label, const QString& name,
                                    const QString& placeholder) {
    auto* column = static_cast<QVBoxLayout*>(layout());
    auto* title = new QLabel(label, this);
    auto* field = new QLineEdit(this);
    field->setObjectName(name);
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(label);
    title->setBuddy(field);
    auto* problem = new QLabel(this);
    problem->setObjectName(name + QStringLiteral("Problem"));
    problem->setFont(PanelStyle::smallFont(font()));
    problem->setWordWrap(true);
    QPalette red = problem->palette();
    red.setColor(QPalette::WindowText, PanelStyle::colour(StatusTexts::ColourRole::Red, palette()));
    problem->setPalette(red);
    problem->setVisible(false);
    column->addSpacing(4);
    column->addWidget(title);
    column->addWidget(field);
    column->addWidget(problem);
    return field;
}

// Text left from a cancelled edit, and its problem messages, are replaced by what is stored.
// Called while the window is already open, it also drops unsaved typing.
void SettingsWindow::showSettings() {
    const SettingsDraft stored = SettingsDraft::stored(m_settings);
    m_host->setText(stored.host);
    m_teammate->setText(stored.teammate);
    m_localPort->setText(stored.localPort);
    m_appName->setText(stored.appName);
    m_hostLabel->setText(stored.hostLabel);
    m_notifications->setChecked(stored.notifications);
    for (QLineEdit* field : {m_host, m_teammate, m_localPort, m_appName, m_hostLabel})
        showProblem(field, QString());
    showRelay();
    show();
    raise();
    activateWindow();
}

void SettingsWindow::save() {
    SettingsDraft draft;
    draft.host = m_host->text();
    draft.teammate = m_teammate->text();
    draft.localPort = m_localPort->text();
    draft.notifications = m_notifications->isChecked();
    draft.appName = m_appName->text();
    draft.hostLabel = m_hostLabel->text();
    const SettingsDraft::Problems problems = draft.problems();
    // All five lines are updated before the decision, so a bad host and a bad port are both marked
    // in one go, and a field corrected since the last try loses its message.
    showProblem(m_host, problems.host);
    showProblem(m_teammate, problems.teammate);
    showProblem(m_localPort, problems.localPort);
    showProblem(m_appName, problems.appName);
    showProblem(m_hostLabel, problems.hostLabel);
    if (problems.any())
        return;
    draft.store(m_settings); // the session takes it up
    close();
}

// While joined, the teammate field turns read-only but keeps its text, so save() still takes the
// name from it.
void SettingsWindow::showRelay() {
    const bool joined = m_session.relayConnected();
    m_relayState->setText(
        joined ? QStringLiteral("Joined: commands and previews go through the relay.")
               : QStringLiteral("Not joined. Join one from the panel with an "
                                "invitation."));
    m_leaveRelay->setVisible(joined);
    m_teammate->setReadOnly(joined);
    m_teammateNote->setVisible(joined);
}

// Returns before the user answers: open() does not block, and the box deletes itself when closed.
void SettingsWindow::confirmLeaving() {
    auto* question =
        new QMessageBox(QMessageBox::Question, QStringLiteral("Leave the relay?"),
                        QStringLiteral("Leave the relay?"), QMessageBox::NoButton, this);
    question->setObjectName(QStringLiteral("leaveRelayQuestion"));
    question->setAttribute(Qt::WA_DeleteOnClose);
    const QString after = QStringLiteral("This computer then reaches the build host over SSH, "
                                         "and joins the relay again only with a new invitation.");
    // myJob() is dereferenced only with a live preview. For branch "main" the text begins "Your
    // live preview of main stops. This computer then reaches"; otherwise it begins at "This
    // computer".
    question->setInformativeText(
        m_session.hasLivePreview()
            ? QStringLiteral("Your live preview of %1 stops. ").arg(m_session.myJob()->branch) +
                  after
            : after);
    QPushButton* leave =
        question->addButton(QStringLiteral("Leave Relay"), QMessageBox::DestructiveRole);
    leave->setObjectName(QStringLiteral("leaveButton"));
    question->addButton(QMessageBox::Cancel);
    // Return on the opened question cancels, so leaving takes a deliberate choice; the button has
    // to be added before it can be made the default.
    question->setDefaultButton(QMessageBox::Cancel);
    connect(question, &QMessageBox::buttonClicked, this, [this, leave](QAbstractButton* button) {
        // The button is compared by pointer, since one added by role has no standard-button value.
        // Cancel or Escape leaves the relay joined.
        if (button == leave)
            m_session.leaveRelay();
    });
    question->open();
}
