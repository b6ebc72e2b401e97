/*
 * Writes a command's JSON reply to standard output and its plain messages to standard error, and
 * turns each into an exit status. Every reply goes through printFirst, whose process-wide flag
 * lets one through.
 */
#include "host-tool/Reply.h"

#include <QJsonDocument>

#include <atomic>
#include <cstdio>

namespace {
std::atomic<bool> printed{false};
}

namespace Reply {

bool printFirst(const QJsonObject& reply) {
    // The exchange sets and reads the flag in one step, so of two threads arriving together
    // exactly one prints.
    if (printed.exchange(true))
        return false;
    const QByteArray text = QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    std::fflush(stdout);
    return true;
}

int print(const QJsonObject& reply) {
    printFirst(reply);
    return 0;
}

int ok(QJsonObject members) {
    // Replaces an `ok` the caller may have put in.
    members.insert(u"ok"_qs, true);
    return print(members);
}

QJsonObject refusal(const QString& message) {
    return QJsonObject{{u"ok"_qs, false}, {u"message"_qs, message}};
}

// Returns 0: a refusal is still a delivered reply.
int refused(const QString& message) {
    return print(refusal(message));
}

int fail(const QString& message) {
    // Folds line breaks and runs of spaces, keeping the message on one line.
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
