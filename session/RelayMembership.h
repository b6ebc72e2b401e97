#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <exception>
#include <memory>

class CancelToken;
class HostClient;
class RelayCredentials;

/// Whether this computer belongs to a relay, and joining or leaving one: the relay address and
/// invitation code the user typed, and the stored address with the keychain's credential.
class RelayMembership : public QObject {
    Q_OBJECT
public:
    /// Once `ending` is cancelled, the outcome of a join or leave under way is dropped.
    RelayMembership(RelayCredentials& credentials, HostClient& client,
                    std::shared_ptr<CancelToken> ending, QObject* parent = nullptr);

    /// The text of the relay address field (not the stored relay address).
    QString url() const { return m_url; }
    void setURL(const QString& url);
    /// The text of the invitation code field.
    QString pairingCode() const { return m_pairingCode; }
    void setPairingCode(const QString& pairingCode);
    /// True when a relay address is stored and a credential is known.
    bool isConnected() const { return m_connected; }
    /// The stored relay address while isConnected(); empty otherwise.
    QString joinedURL() const { return m_joinedURL; }
    /// Looks at the stored relay and the credential again.
    void updateConnected();
    /// Looks again, and asks the keychain for the credential once an address is stored.
    void refresh();

    /// Redeems the invitation code at the relay address. While `operation` is not cancelled the
    /// outcome shows as joined() or failed(); after, a failure is only told (commandFailed).
    QCoro::Task<> join(std::shared_ptr<CancelToken> operation);
    /// Forgets the address and the credential and closes a preview reached through the relay;
    /// ends with left().
    QCoro::Task<> leave();

Q_SIGNALS:
    void urlChanged();
    void pairingCodeChanged();
    /// isConnected() or joinedURL() changed.
    void connectedChanged();
    /// A join whose operation was still current succeeded.
    void joined();
    /// A join whose operation was still current failed.
    void failed(std::exception_ptr failure);
    /// A join whose operation is no longer current failed, or leaving failed in part.
    void commandFailed(const QString& description);
    /// The relay was left (even where the keychain kept the credential).
    void left();

private:
    QPointer<RelayCredentials> m_credentials;
    QPointer<HostClient> m_client;
    const std::shared_ptr<CancelToken> m_ending;
    QString m_url;
    QString m_pairingCode;
    bool m_connected = false;
    QString m_joinedURL;
};
