#pragma once

#include <QList>

class QAbstractSocket;
class QObject;
class QTimer;
class QWebSocket;

// QtWebSockets 6.4 offers no way to pause reading, to see incoming pings or to stop its
// incomplete-frame timer. These look up the private objects that do those things, by class
// name: the one place that depends on how QWebSocket is built inside. A Qt update that changes
// it makes them find nothing, which the tests check.

/// The TCP (or TLS) socket a client QWebSocket talks through; nullptr before it has one.
QAbstractSocket* webSocketTransport(const QWebSocket& socket);

/// The object that reads the WebSocket's frames and emits pingReceived(QByteArray).
QObject* webSocketFrameReader(const QWebSocket& socket);

/// The frame reader's timers, which give up on a frame that stays incomplete for a few
/// seconds and close the connection.
QList<QTimer*> webSocketIdleTimers(const QWebSocket& socket);
