/*
 * Builds the whole line first, with the UTC time in front, then writes it to stderr and flushes
 * it.
 */
#include "host-tool/WorkerNote.h"

#include <QDateTime>

#include <cstdio>

void workerNote(const QString& line) {
    const QByteArray text =
        QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8() + ' ' + line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fflush(stderr);
}
