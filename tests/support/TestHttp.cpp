/*
 * Performs a blocking GET by spinning the event loop; the body is returned whatever the HTTP
 * status.
 */
#include "TestHttp.h"

#include "CoroTest.h"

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
