#include "session/RelayMembership.h"

#include "core/Attempt.h"
#include "core/CancelToken.h"
#include "core/Launch.h"
#include "core/ObservedProperty.h"
#include "core/VekConfiguration.h"
#include "core/VekSettings.h"
#include "hostclient/HostClient.h"
#include "relayclient/RelayCredentials.h"

RelayMembership::RelayMembership(RelayCredentials& credentials, HostClient& client,
                                 std::shared_ptr<CancelToken> ending, QObject* parent)
    : QObject(parent)
    , m_credentials(&credentials)
    , m_client(&client)
    , m_ending(std::move(ending)) {
    m_url = credentials.settings().relayURL();
    updateConnected();
    connect(&credentials, &RelayCredentials::tokenChanged, this, &RelayMembership::updateConnected);
    connect(&credentials.settings(), &VekSettings::relayChanged, this,
            &RelayMembership::updateConnected);
}

void RelayMembership::setURL(const QString& url) {
    writeObserved(*this, m_url, url, &RelayMembership::urlChanged);
}

void RelayMembership::setPairingCode(const QString& pairingCode) {
    writeObserved(*this, m_pairingCode, pairingCode, &RelayMembership::pairingCodeChanged);
}

void RelayMembership::updateConnected() {
    const bool connected = m_credentials && m_credentials->settings().hasRelayAddress() &&
                           m_credentials->token().has_value();
    const QString joined = connected ? m_credentials->settings().relayURL() : QString();
    if (connected == m_connected && joined == m_joinedURL)
        return;
    m_connected = connected;
    m_joinedURL = joined;
    Q_EMIT connectedChanged();
}

void RelayMembership::refresh() {
    updateConnected();
    // The keychain is asked only once an address is stored; the answer arrives as tokenChanged.
    if (m_credentials && m_credentials->settings().hasRelayAddress())
        launch(m_credentials->readToken(), this);
}

QCoro::Task<> RelayMembership::join(std::shared_ptr<CancelToken> operation) {
    QPointer<RelayMembership> self(this);
    QPointer<RelayCredentials> credentials = m_credentials;
    if (!credentials)
        co_return;
    // An invitation is spent at the relay once redeemed: a newer operation does not cut the
    // redemption short, so the credential it yields is always kept. It only takes the phase.
    const auto outcome = co_await attempt(credentials->redeem(m_pairingCode, m_url));
    if (!self || m_ending->isCancelled())
        co_return;
    updateConnected();
    const bool current = !operation->isCancelled();
    if (!outcome.succeeded()) {
        if (current)
            Q_EMIT failed(outcome.failure);
        else
            Q_EMIT commandFailed(failureDescription(outcome.failure));
        co_return;
    }
    setPairingCode(QString());
    if (!current)
        co_return; // the relay takes effect with the next command all the same
    Q_EMIT joined();
}

QCoro::Task<> RelayMembership::leave() {
    QPointer<RelayMembership> self(this);
    QPointer<RelayCredentials> credentials = m_credentials;
    if (!credentials)
        co_return;
    // A preview reached through the relay goes with it.
    if (m_client && m_client->hasRelayProxy())
        m_client->closeLocalEnd();
    const auto outcome = co_await attempt(credentials->leave());
    if (!self || m_ending->isCancelled())
        co_return;
    updateConnected();
    setURL(QString());
    setPairingCode(QString());
    if (!outcome.succeeded())
        Q_EMIT commandFailed(failureDescription(outcome.failure));
    Q_EMIT left();
}
