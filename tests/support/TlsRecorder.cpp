/*
 * Accepts TLS connections on a loopback port, counts them as their handshakes start, gathers the
 * decrypted bytes of all of them in one buffer, and answers 403 once a connection's request head
 * is complete.
 */
#include "tests/support/TlsRecorder.h"

#include "tests/support/TestCertificate.h"

#include <QSslSocket>

TlsRecorder::TlsRecorder(const TestCertificate& certificate, QObject* parent)
    : QObject(parent) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate.certificate());
    configuration.setPrivateKey(certificate.key());
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(configuration);
    // Counted at the start of the handshake, so a client that then rejects the certificate still
    // counts, though it adds nothing to m_received.
    connect(&m_server, &QSslServer::startedEncryptionHandshake, this, [this] { ++m_connections; });
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // The lambda keeps `head` per connection between reads, so an end marker split across
            // two reads is still found.
            connect(socket, &QIODevice::readyRead, this,
                    [this, socket, head = QByteArray()]() mutable {
                        const QByteArray bytes = socket->readAll();
                        m_received += bytes;
                        head += bytes;
                        if (head.contains("\r\n\r\n")) {
                            socket->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n"
                                          "Connection: close\r\n\r\n");
                            socket->disconnectFromHost();
                        }
                    });
        }
    });
    // Port 0 lets the system pick a free port, which url() reads back.
    m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl TlsRecorder::url() const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(m_server.serverPort()));
}
