/*
 * Finds out whether a loopback port is taken by trying to bind it, and words the conflict message.
 */
#include "hostclient/LocalPort.h"

#include <QTcpServer>

QString localPortInUseMessage(qint64 port) {
    return QStringLiteral("Port %1 on this computer is in use by another program. Set `localPort` "
                          "to a free port.")
        .arg(port);
}

bool isTakenOnLoopback(qint64 port) {
    // Unchecked, 65616 would wrap to port 80 in the cast below.
    if (port < 1 || port > 65535)
        return false;
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, quint16(port)))
        return false;
    // A bind that fails for another reason, such as missing permission, gives false.
    return probe.serverError() == QAbstractSocket::AddressInUseError;
}
