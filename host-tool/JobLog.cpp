/*
 * Keeps two files per job id in one folder: a transcript that grows by appending, and an error
 * file whose text is copied into it. Every call opens its files afresh, so calls share only the
 * folder path.
 */
#include "host-tool/JobLog.h"

#include "host-tool/GitMirror.h"

#include <QFile>

#include <algorithm>

JobLog::JobLog(QString folder)
    : m_folder(std::move(folder)) {}

QString JobLog::logFile(const QString& id) const {
    return m_folder + u'/' + id + u".log"_qs;
}

QString JobLog::errFile(const QString& id) const {
    return m_folder + u'/' + id + u".err"_qs;
}

void JobLog::start(const QString& id) const {
    QFile::remove(logFile(id));
}

void JobLog::append(const QString& id, const QString& text) const {
    QFile log(logFile(id));
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(text.toUtf8());
}

void JobLog::appendErrors(const QString& id) const {
    QFile err(errFile(id));
    QFile log(logFile(id));
    if (!err.open(QIODevice::ReadOnly) || err.size() == 0 ||
        !log.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    // Copied in pieces of at most 64 KiB, so a large error output is never held in memory whole.
    while (!err.atEnd())
        log.write(err.read(1 << 16));
    log.write("\n");
}

QString JobLog::errorTail(const QString& id, int limit) const {
    QFile err(errFile(id));
    if (!err.open(QIODevice::ReadOnly))
        return {};
    // A UTF-8 character takes at most 4 bytes, so limit 400 needs the last 1600: a 5000-byte file
    // is read from 3400, a shorter one from 0.
    const qint64 from = std::max<qint64>(0, err.size() - qint64(limit) * 4);
    err.seek(from);
    return lastLines(QString::fromUtf8(err.readAll()), limit);
}

void JobLog::remove(const QString& id) const {
    QFile::remove(logFile(id));
    QFile::remove(errFile(id));
}
