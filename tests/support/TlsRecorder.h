#pragma once

#include <QByteArray>
#include <QObject>
#include <QSslServer>
#include <QUrl>

struct TestCertificate;

/// A TLS server on 127.0.0.1 that shows what a client sent once the handshake was through. It
/// answers every request head with 403 and closes, so clients end quickly.
class TlsRecorder : public QObject {
    Q_OBJECT
public:
    explicit TlsRecorder(const TestCertificate& certificate, QObject* parent = nullptr);

    /// "https://127.0.0.1:PORT".
    QUrl url() const;
    /// Connections whose TCP connection was accepted.
    int connections() const { return m_connections; }
    /// Every byte received over TLS, from every connection, in order of arrival.
    QByteArray received() const { return m_received; }

private:
    QSslServer m_server;
    int m_connections = 0;
    QByteArray m_received;
};
