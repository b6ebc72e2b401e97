/*
 * Shows the command buttons that suit the session's phase and passes their clicks on to the
 * session. The constructor makes the buttons once and connects both directions: a click calls a
 * method of the session, and the session's signals lead back to showPhase, which sets visibility,
 * and showCanStart, which enables the build button. No state of the session is kept here, so each
 * update reads it anew. The session is held by reference and has to outlive the click handlers
 * that read it.
 */
#include "app/PhaseCommands.h"

#include "app/PanelStyle.h"
#include "app/PanelWidgets.h"
#include "session/PreviewSession.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

using PanelWidgets::commandButton;

PhaseCommands::PhaseCommands(PreviewSession& session, QWidget* parent)
    : QWidget(parent)
    , m_session(session)
    , m_build(commandButton(QStringLiteral("Build Preview"), QStringLiteral("buildButton"), this))
    , m_checkAgain(
          commandButton(QStringLiteral("Check Again"), QStringLiteral("checkAgainButton"), this))
    , m_cancel(
          commandButton(QStringLiteral("Cancel My Build"), QStringLiteral("cancelButton"), this))
    , m_open(commandButton(QStringLiteral("Open My Preview"), QStringLiteral("openButton"), this))
    , m_copyAddress(commandButton(QStringLiteral("Copy Preview Address"),
                                  QStringLiteral("copyAddressButton"), this))
    , m_stop(commandButton(QStringLiteral("Stop My Preview"), QStringLiteral("stopButton"), this))
    , m_showLogButton(
          commandButton(QStringLiteral("Show Log"), QStringLiteral("showLogButton"), this))
    , m_copied(new QTimer(this)) {
    setObjectName(QStringLiteral("phaseCommands"));
    auto* commands = new QVBoxLayout(this);
    commands->setContentsMargins(0, 0, 0, 0);
    commands->setSpacing(6);
    m_build->setProperty("prominent", true);
    m_open->setProperty("prominent", true);
    connect(m_showLogButton, &QPushButton::clicked, this, [this] {
        if (m_showLog)
            m_showLog();
    });
    // "Copied" for a moment says that the click did its work.
    m_copied->setSingleShot(true);
    m_copied->setInterval(copiedTime);
    connect(m_copied, &QTimer::timeout, this,
            [this] { m_copyAddress->setText(QStringLiteral("Copy Preview Address")); });
    connect(m_copyAddress, &QPushButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(m_session.previewAddress().toString());
        m_copyAddress->setText(QStringLiteral("Copied"));
        // Starting a timer that already runs begins its 1500 ms anew: with clicks at 0 and 1000 ms
        // the old label comes back at 2500 ms, not at 1500.
        m_copied->start();
    });
    connect(m_build, &QPushButton::clicked, &m_session, &PreviewSession::start);
    connect(m_checkAgain, &QPushButton::clicked, &m_session, &PreviewSession::refresh);
    connect(m_cancel, &QPushButton::clicked, &m_session, &PreviewSession::cancel);
    connect(m_open, &QPushButton::clicked, &m_session, &PreviewSession::openPreview);
    connect(m_stop, &QPushButton::clicked, &m_session, &PreviewSession::stop);
    for (QPushButton* button :
         {m_build, m_checkAgain, m_cancel, m_open, m_copyAddress, m_stop, m_showLogButton})
        commands->addWidget(button);

    for (auto changed : {&PreviewSession::phaseChanged, &PreviewSession::myJobChanged,
                         &PreviewSession::hostSlotsChanged})
        connect(&m_session, changed, this, &PhaseCommands::showPhase);
    connect(&m_session, &PreviewSession::canStartChanged, this, &PhaseCommands::showCanStart);
    // The signals report later changes only, so the state at construction has to be read here
    // once. Without these calls the buttons would show whatever the phase.
    showPhase();
    showCanStart();
    tint();
}

void PhaseCommands::setShowLogCommand(std::function<void()> command) {
    m_showLog = std::move(command);
    // The button depends on the command as well as on the phase, so its visibility is worked out
    // again for a command that arrives late or is taken away.
    showPhase();
}

void PhaseCommands::showPhase() {
    using Kind = SessionPhase::Kind;
    const Kind kind = m_session.phase().kind();
    // What the user's job allows, also while a refused request is shown.
    const Kind offered = m_session.commandPhase().kind();
    const bool working = offered == Kind::Queued || offered == Kind::Building;
    const bool previewing = offered == Kind::Previewing;
    // With a Failed phase and a Previewing command phase, for example, Open and Stop show and
    // Build is hidden, while Show Log can still appear beside them.
    m_cancel->setVisible(working);
    m_open->setVisible(previewing);
    m_stop->setVisible(previewing);
    m_build->setVisible(!working && !previewing);
    m_checkAgain->setVisible(kind == Kind::Unavailable);
    m_copyAddress->setVisible(previewing && m_session.hostHasExtras());
    m_showLogButton->setVisible(kind == Kind::Failed && m_showLog && m_session.hostHasExtras());
}

void PhaseCommands::showCanStart() {
    m_build->setEnabled(m_session.canStart());
}

void PhaseCommands::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Colours follow a switch between light and dark.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        tint();
}

void PhaseCommands::tint() {
    // The red is worked out from the palette of this moment, which is why changeEvent calls this
    // again after a switch.
    PanelWidgets::setTextColour(m_stop,
                                PanelStyle::colour(StatusTexts::ColourRole::Red, palette()));
}
