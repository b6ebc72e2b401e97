#pragma once

#include <QByteArray>
#include <QUrl>

class QHttpServer;

/// The body of a GET of `url`, or "(no answer)" when none came in time.
QByteArray fetch(const QUrl& url);

/// Serves `body` at "/" of `server` on 127.0.0.1:`port` (0: a free one). Returns the port it
/// listens on, 0 when it cannot.
quint16 servePage(QHttpServer& server, const QByteArray& body, quint16 port = 0);
