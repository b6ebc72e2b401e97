// A stand-in for `ssh -N -L 127.0.0.1:LOCAL:127.0.0.1:REMOTE host` that really holds the local
// port: it listens on 127.0.0.1:LOCAL and answers every connection with "200 forwarded to REMOTE".
// Like ssh with ExitOnForwardFailure, it exits with 255 when the port is taken. On SIGTERM it
// keeps the port for FAKE_FORWARD_EXIT_DELAY_MS more milliseconds (default 300), as a forward
// that takes a while to wind down does. Run without -N it plays a host command: {"ok":true}.
#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {
std::atomic<bool> terminating{false};
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (!arguments.contains(QStringLiteral("-N"))) {
        std::fputs("{\"ok\":true}\n", stdout);
        return 0;
    }
    const qsizetype at = arguments.indexOf(QStringLiteral("-L"));
    QStringList forward =
        at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1).split(u':') : QStringList{};
    if (forward.size() == 4)
        forward.removeFirst(); // the bind address

    if (forward.size() != 3) {
        std::fputs("fake forward: no -L [127.0.0.1:]LOCAL:127.0.0.1:REMOTE\n", stderr);
        return 2;
    }
    const quint16 localPort = forward.at(0).toUShort();
    const QByteArray remotePort = forward.at(2).toUtf8();

    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, localPort)) {
        std::fprintf(stderr,
                     "bind [127.0.0.1]:%u: Address already in use\n"
                     "Could not request local forwarding.\n",
                     localPort);
        return 255;
    }
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, remotePort] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, remotePort] {
                socket->readAll();
                const QByteArray body = "forwarded to " + remotePort;
                socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                              QByteArray::number(body.size()) + "\r\n\r\n" + body);
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });

    std::signal(SIGTERM, [](int) { terminating = true; });
    bool ok = false;
    int exitDelay = qEnvironmentVariableIntValue("FAKE_FORWARD_EXIT_DELAY_MS", &ok);
    if (!ok)
        exitDelay = 300;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if (!terminating)
            return;
        watch.stop();
        QTimer::singleShot(exitDelay, &app, [] { QCoreApplication::exit(0); });
    });
    watch.start(10);
    return app.exec();
}
