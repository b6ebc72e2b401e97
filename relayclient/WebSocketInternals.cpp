/*
 * Searches a QWebSocket's child objects for its transport socket and its frame reader, and the
 * reader's own children for timers. Each search goes one level deep, and one that finds nothing
 * gives nullptr or an empty list.
 */
#include "relayclient/WebSocketInternals.h"

#include <QAbstractSocket>
#include <QTimer>
#include <QWebSocket>

QAbstractSocket* webSocketTransport(const QWebSocket& socket) {
    return socket.findChild<QAbstractSocket*>(QString(), Qt::FindDirectChildrenOnly);
}

QObject* webSocketFrameReader(const QWebSocket& socket) {
    const auto children = socket.children();
    for (QObject* child : children) {
        if (qstrcmp(child->metaObject()->className(), "QWebSocketDataProcessor") == 0)
            return child;
    }
    return nullptr;
}

QList<QTimer*> webSocketIdleTimers(const QWebSocket& socket) {
    QObject* reader = webSocketFrameReader(socket);
    return reader ? reader->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly)
                  : QList<QTimer*>();
}
