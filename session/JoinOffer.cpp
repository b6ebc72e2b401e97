#include "session/JoinOffer.h"

#include "core/Attempt.h"
#include "core/Launch.h"
#include "relayclient/RelayCredentials.h"

JoinOffer::JoinOffer(RelayCredentials& credentials, QObject* parent)
    : QObject(parent)
    , m_credentials(&credentials) {}

void JoinOffer::offer(const JoinInvitation& invitation, const QString& currentTeammate) {
    if (m_joining)
        return;
    const QString teammate = invitation.teammate.isEmpty() ? currentTeammate : invitation.teammate;
    // The same link opened twice raises no second signal.
    if (m_invitation == invitation && m_teammate == teammate)
        return;
    m_invitation = invitation;
    m_teammate = teammate;
    Q_EMIT invitationChanged();
}

void JoinOffer::confirm() {
    if (!m_invitation || m_joining)
        return;
    // Set before the launch, because redeem() starts running at once.
    setJoining(true);
    launch(redeem(*m_invitation), this);
}

void JoinOffer::decline() {
    if (!m_joining)
        clear();
}

QCoro::Task<> JoinOffer::redeem(JoinInvitation invitation) {
    QPointer<JoinOffer> self(this);
    QPointer<RelayCredentials> credentials = m_credentials;
    if (!credentials)
        co_return;
    const auto outcome = co_await attempt(
        credentials->redeem(invitation.code, invitation.relay, invitation.certificatePin));
    if (!self)
        co_return;
    setJoining(false);
    // Cleared before the outcome is announced, so slots find no invitation waiting.
    clear();
    if (outcome.succeeded())
        Q_EMIT joined();
    else
        Q_EMIT failed(outcome.failure);
}

void JoinOffer::setJoining(bool joining) {
    if (m_joining == joining)
        return;
    m_joining = joining;
    Q_EMIT joiningChanged();
}

void JoinOffer::clear() {
    if (!m_invitation)
        return;
    m_invitation.reset();
    m_teammate.clear();
    Q_EMIT invitationChanged();
}
