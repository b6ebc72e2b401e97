#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

class QNetworkAccessManager;
class SecretStore;
class VekSettings;

/// This computer's membership of its team's relay: the relay address in the settings
/// (`relayURL`), the device credential in a secret store, and the redemption of an invitation
/// code that yields both.
class RelayCredentials : public QObject {
    Q_OBJECT
public:
    /// Keeps the relay address in `settings` and the credential in `store`. Uses `network` for
    /// the redemption request, or a manager of its own when none is given.
    RelayCredentials(SecretStore& store, VekSettings& settings,
                     QNetworkAccessManager* network = nullptr, QObject* parent = nullptr);

    /// The settings the relay address is kept in.
    VekSettings& settings() const { return m_settings; }

    /// How long the whole redemption exchange may take before it fails, data still coming
    /// in or not.
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);

    /// The largest redemption reply read; a larger one is refused as an invalid invitation.
    static constexpr qint64 maximumReplySize = 64 * 1024;

    /// The credential as last read or saved by this object; never waits. Absent until the first
    /// readToken() or save().
    std::optional<QString> token() const { return m_token; }

    /// Reads the credential from the store afresh. Anything unreadable, including bytes that are
    /// not UTF-8, reads as absent.
    QCoro::Task<std::optional<QString>> readToken();

    /// The credential, read from the store only when it is not known yet: at the first call,
    /// and after credentialRefused(). Callers that come while a read runs share it. An absent
    /// credential is kept as well, so a locked keychain is asked once, not on every command.
    QCoro::Task<std::optional<QString>> currentToken();

    /// The relay refused the credential: the next currentToken() reads the store again.
    void credentialRefused();

    /// Stores the relay address and the credential, both trimmed, and with them the relay's
    /// certificate pin (`relayCertificatePin`; removed when `certificatePin` is empty). Throws
    /// VekError when the address or the credential is unusable, or when the credential cannot
    /// be stored; the previous address, pin and credential are then left as they were.
    QCoro::Task<void> save(QString urlString, QString token, QString certificatePin = {});

    /// Trades an invitation `code` at the relay typed as `at` for this computer's credential,
    /// then stores the relay address from the reply, the credential, `certificatePin` and the
    /// teammate name. With a pin the relay's certificate must match it (RelayPinCheck), or the
    /// exchange ends with a RelayError of the category CertificateChanged before the code is
    /// sent. Throws VekError, or
    /// PlatformError for a transport failure; nothing is stored then. Throws CancelledError
    /// when this object is destroyed meanwhile.
    QCoro::Task<void> redeem(QString code, QString at, QString certificatePin = {});

    /// Leaves the relay: forgets the stored relay address and its certificate pin, then deletes
    /// the credential from the store. Commands go over SSH from then on. Throws VekError when
    /// the store kept the credential; the address and pin are forgotten all the same.
    QCoro::Task<void> leave();

Q_SIGNALS:
    /// The value of token() changed.
    void tokenChanged();
    /// A read of currentToken() ended.
    void currentTokenRead();

private:
    /// Takes the value that an operation begun with `ticket` found, unless an operation begun
    /// later has already set one.
    void refresh(quint64 ticket, std::optional<QString> value);

    SecretStore& m_store;
    VekSettings& m_settings;
    QNetworkAccessManager* m_network;
    std::optional<QString> m_token;
    quint64 m_lastTicket = 0;
    quint64 m_appliedTicket = 0;
    /// Whether m_token holds what the store holds, as far as this object knows.
    bool m_tokenKnown = false;
    bool m_readingCurrent = false;
    /// Counts refusals, so a read that began before one does not count as current.
    quint64 m_refusals = 0;
};
