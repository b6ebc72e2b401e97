/*
 * Turns a command's outcome into output and an exit status: JSON replies go to standard output
 * with status 0, error lines to standard error with 1 or 2.
 */
#include "Reply.h"

#include <QJsonDocument>

#include <cstdio>

namespace Reply {

int print(const QJsonObject& reply) {
    const QByteArray text = QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    std::fflush(stdout);
    return 0;
}

int ok(QJsonObject members) {
    members.insert(u"ok"_qs, true);
    return print(members);
}

// A refusal is still a complete reply, so the status stays 0 and callers must read `ok`.
int refused(const QString& message) {
    return print(QJsonObject{{u"ok"_qs, false}, {u"message"_qs, message}});
}

int fail(const QString& message) {
    // Folds line breaks into spaces, which keeps the message on one line.
    QString line = message.simplified();
    const QByteArray text = line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fflush(stderr);
    return 1;
}

int usage(const QString& message) {
    fail(message);
    return 2;
}

} // namespace Reply
