/*
 * Lets the user type a relay address and an invitation code, and passes each edit straight to the
 * session. The session's change signals come back to showTitle() and showFields(), which redraw
 * from its current values, so the form holds no state of its own beyond open or closed. The
 * connect button only asks the session to save what it already has.
 */
#include "app/RelayForm.h"

#include "app/DisclosureButton.h"
#include "app/PanelStyle.h"
#include "app/PanelWidgets.h"
#include "session/PreviewSession.h"

#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

RelayForm::RelayForm(PreviewSession& session, QWidget* parent)
    : QWidget(parent)
    , m_session(session)
    , m_toggle(new DisclosureButton(this))
    , m_body(new QWidget(this))
    , m_relayField(new QLineEdit(m_body))
    , m_codeField(new QLineEdit(m_body))
    , m_connect(PanelWidgets::commandButton(QStringLiteral("Connect"),
                                            QStringLiteral("connectButton"), m_body)) {
    setObjectName(QStringLiteral("relayForm"));
    auto* relay = new QVBoxLayout(this);
    relay->setContentsMargins(0, 0, 0, 0);
    relay->setSpacing(0);
    m_toggle->setObjectName(QStringLiteral("relayToggle"));
    m_toggle->setIconSize(QSize(10, 10));
    m_toggle->setFont(PanelStyle::smallFont(font()));
    m_body->setObjectName(QStringLiteral("relayBody"));
    auto* relayForm = new QVBoxLayout(m_body);
    relayForm->setContentsMargins(0, 6, 0, 0);
    relayForm->setSpacing(8);
    m_relayField->setObjectName(QStringLiteral("relayField"));
    m_relayField->setPlaceholderText(QStringLiteral("https://relay.example.com"));
    m_relayField->setAccessibleName(QStringLiteral("Relay address"));
    m_codeField->setObjectName(QStringLiteral("codeField"));
    m_codeField->setPlaceholderText(QStringLiteral("Invitation code"));
    m_codeField->setAccessibleName(QStringLiteral("Invitation code"));
    for (QWidget* widget : {static_cast<QWidget*>(m_relayField), static_cast<QWidget*>(m_codeField),
                            static_cast<QWidget*>(m_connect)}) {
        widget->setFont(PanelStyle::smallFont(font()));
        relayForm->addWidget(widget);
    }
    // textEdited comes from the user's typing and not from setText(), so what showFields() writes
    // into a field is not sent back to the session.
    connect(m_relayField, &QLineEdit::textEdited, &m_session, &PreviewSession::setRelayURL);
    connect(m_codeField, &QLineEdit::textEdited, &m_session, &PreviewSession::setPairingCode);
    connect(m_connect, &QPushButton::clicked, &m_session, &PreviewSession::saveRelay);
    // The body starts closed; on a toggle it is shown or hidden before the signal goes out, so a
    // listener finds the form already in its new state.
    m_body->setVisible(false);
    connect(m_toggle, &DisclosureButton::expandedChanged, this, [this](bool expanded) {
        m_body->setVisible(expanded);
        Q_EMIT expandedChanged(expanded);
    });
    relay->addWidget(m_toggle, 0, Qt::AlignLeft);
    relay->addWidget(m_body);

    for (auto changed : {&PreviewSession::relayConnectedChanged, &PreviewSession::namingChanged})
        connect(&m_session, changed, this, &RelayForm::showTitle);
    for (auto changed : {&PreviewSession::relayURLChanged, &PreviewSession::pairingCodeChanged})
        connect(&m_session, changed, this, &RelayForm::showFields);
    // The signals report later changes only, so the first values are fetched here.
    showTitle();
    showFields();
}

void RelayForm::showTitle() {
    m_toggle->setText(StatusTexts::relayTitle(m_session.joinedRelayURL(),
                                              m_session.relayConnected(), m_session.naming()));
}

void RelayForm::showFields() {
    // Only a real change reaches a field, so typing keeps its cursor.
    if (m_relayField->text() != m_session.relayURL())
        m_relayField->setText(m_session.relayURL());
    if (m_codeField->text() != m_session.pairingCode())
        m_codeField->setText(m_session.pairingCode());
    // Both values are read from the session, not the fields: an address with an empty code keeps
    // the button disabled until pairingCodeChanged brings a code.
    m_connect->setEnabled(!m_session.relayURL().isEmpty() && !m_session.pairingCode().isEmpty());
}
