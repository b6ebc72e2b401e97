/*
 * Fetches a page while the event loop runs, and serves a fixed one on loopback.
 */
#include "tests/support/TestHttp.h"

#include "tests/support/CoroTest.h"

#include <QHttpServer>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>

QByteArray fetch(const QUrl& url) {
    QNetworkAccessManager http;
    std::unique_ptr<QNetworkReply> reply(http.get(QNetworkRequest(url)));
    if (!spinUntil([&] { return reply->isFinished(); }))
        return "(no answer)";
    return reply->readAll();
}

quint16 servePage(QHttpServer& server, const QByteArray& body, quint16 port) {
    // The handler keeps its own copy of the body, as it outlives this call.
    server.route(u"/"_qs, [body] { return body; });
    return server.listen(QHostAddress::LocalHost, port);
}
