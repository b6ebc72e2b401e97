/*
 * Asks whether to join the relay of an invitation, and is visible only while the offer holds one.
 * The buttons just call the JoinOffer; the widget itself changes when the offer reports a new
 * invitation or joining state. rebuild() then reads the offer anew and sets visibility, texts and
 * enabled state.
 */
#include "app/JoinConfirmation.h"

#include "app/PanelStyle.h"
#include "app/WrappingLabel.h"
#include "session/JoinOffer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

// The offer is kept by reference and must outlive this widget.
JoinConfirmation::JoinConfirmation(JoinOffer& offer, QWidget* parent)
    : QWidget(parent)
    , m_offer(offer)
    , m_relay(new WrappingLabel(this))
    , m_teammate(new WrappingLabel(this))
    , m_join(new QPushButton(QStringLiteral("Join"), this))
    , m_decline(new QPushButton(QStringLiteral("Not Now"), this)) {
    setObjectName(QStringLiteral("joinConfirmation"));
    auto* heading = new QLabel(QStringLiteral("Join this relay?"), this);
    heading->setObjectName(QStringLiteral("joinHeading"));
    QFont headingFont = font();
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    m_relay->setObjectName(QStringLiteral("joinRelay"));
    m_teammate->setObjectName(QStringLiteral("joinTeammate"));
    for (QLabel* label : {m_relay, m_teammate})
        label->setFont(PanelStyle::smallFont(font()));
    m_join->setObjectName(QStringLiteral("joinButton"));
    // FocusRingStyle reads this property to choose the face colour that its ring must stand out
    // from.
    m_join->setProperty("prominent", true);
    m_decline->setObjectName(QStringLiteral("joinDeclineButton"));
    for (QPushButton* button : {m_join, m_decline}) {
        // In a dialog, an auto-default button can be pressed by Enter from another field.
        button->setAutoDefault(false);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    buttons->addWidget(m_decline);
    buttons->addWidget(m_join);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(heading);
    column->addWidget(m_relay);
    column->addWidget(m_teammate);
    column->addLayout(buttons);

    connect(m_join, &QPushButton::clicked, &m_offer, &JoinOffer::confirm);
    connect(m_decline, &QPushButton::clicked, &m_offer, &JoinOffer::decline);
    connect(&m_offer, &JoinOffer::invitationChanged, this, &JoinConfirmation::rebuild);
    connect(&m_offer, &JoinOffer::joiningChanged, this, &JoinConfirmation::rebuild);
    // The offer may hold an invitation already, for which no signal will come.
    rebuild();
}

void JoinConfirmation::rebuild() {
    const auto invitation = m_offer.invitation();
    // True only on the step from no invitation to one, so it must be worked out before m_asking is
    // updated. When joiningChanged follows for the same invitation, m_asking is already true and
    // the focus stays where the user put it.
    const bool arrived = invitation && !m_asking;
    m_asking = invitation.has_value();
    setVisible(m_asking);
    if (!invitation)
        return;
    // Both come from the link: shown as plain text, never as markup.
    m_relay->setText(QStringLiteral("Relay: %1").arg(invitation->relay));
    m_teammate->setText(QStringLiteral("Teammate: %1").arg(m_offer.teammate()));
    m_join->setText(m_offer.joining() ? QStringLiteral("Joining…") : QStringLiteral("Join"));
    // While a join runs, neither button can send a second answer.
    m_join->setEnabled(!m_offer.joining());
    m_decline->setEnabled(!m_offer.joining());
    // The question is what the panel came forward for: the keyboard answers it first.
    if (arrived)
        m_join->setFocus(Qt::OtherFocusReason);
}
