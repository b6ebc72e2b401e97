#pragma once

#include <QObject>
#include <QString>

class QNetworkReply;
class QNetworkRequest;
class QSslError;
class QWebSocket;

/// Holds the TLS handshakes of one relay socket or reply to the relay's certificate pin
/// (CertificatePin). With a pin, the certificate is accepted exactly when its key matches,
/// whoever signed it, self-signed included; any other certificate ends the handshake before a
/// byte of the request (and so the credential or the invitation code) leaves, and the failure
/// is RelayError::Category::CertificateChanged. Without a pin nothing changes and the
/// system's trust store decides.
///
/// The pin travels in the relay request (pin() and setPin()); the check lives as a child of
/// the socket or reply it watches.
class RelayPinCheck : public QObject {
    Q_OBJECT
public:
    /// The pin `request` carries, or an empty string.
    static QString pin(const QNetworkRequest& request);
    /// Makes `request` carry `pin` (empty: none). For an https request it also sets a TLS
    /// configuration that trusts no authority, so that every certificate is put to the pin.
    static void setPin(QNetworkRequest& request, const QString& pin);

    /// Watches the handshakes of `socket` against the pin of `request`, which it is about to
    /// open. Call before open(). Returns nullptr when the request carries no pin.
    static RelayPinCheck* watch(QWebSocket& socket, const QNetworkRequest& request);
    /// Watches the handshake of `reply` against the pin of its request (see setPin()). Call
    /// right after sending it, before the event loop runs. Returns nullptr without a pin.
    static RelayPinCheck* watch(QNetworkReply& reply);

    /// Whether a handshake met a certificate other than the pinned one.
    bool certificateChanged() const { return m_changed; }

private:
    RelayPinCheck(QString pin, QObject* parent);
    /// Whether the peer's certificate matches the pin; records a mismatch.
    bool accepts(const QString& peerPin);

    const QString m_pin;
    bool m_changed = false;
};
