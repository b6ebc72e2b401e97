/*
 * Runs the command line as a child whose PATH begins with a private directory holding a scripted
 * xdg-open. The script appends each address to a file beside itself, which opened() parses.
 * readOutput() is the one place that drains the child's pipes; the waits and the output accessors
 * go through it, so lines gathered during a wait stay available later.
 */
#include "CliProcess.h"

#include "CoroTest.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

CliProcess::CliProcess() {
    writeExecutable(
        m_bin.filePath(QStringLiteral("xdg-open")),
        QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened\"\n"));
    auto environment = QProcessEnvironment::systemEnvironment();
    // The private directory comes first to hide the system's xdg-open; the rest of PATH stays
    // because the script itself needs dirname.
    environment.insert(QStringLiteral("PATH"),
                       m_bin.path() + u':' + environment.value(QStringLiteral("PATH")));
    m_process.setProcessEnvironment(environment);
}

CliProcess::~CliProcess() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

// The script is replaced under the same name, so this also works after start(). It still records
// the address before failing, which keeps opened() usable.
void CliProcess::breakOpener() {
    writeExecutable(
        m_bin.filePath(QStringLiteral("xdg-open")),
        QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened\"\n"
                       "echo 'xdg-open: no method available for opening' >&2\n"
                       "echo '/usr/bin/xdg-open: 882: www-browser: not found'\n"
                       "exit 3\n"));
}

void CliProcess::start(const QStringList& arguments) {
    m_process.start(QStringLiteral(VEK_CLI_PATH), arguments);
}

void CliProcess::readOutput() {
    m_partial += m_process.readAllStandardOutput();
    qsizetype end;
    // Takes complete lines only: "ab\ncd" yields "ab" and keeps "cd" for the next read. Decoding
    // whole lines also keeps a UTF-8 character split between two reads intact.
    while ((end = m_partial.indexOf('\n')) >= 0) {
        m_lines << QString::fromUtf8(m_partial.left(end));
        m_partial.remove(0, end + 1);
    }
    m_error += m_process.readAllStandardError();
}

bool CliProcess::waitForLine(const QString& line, std::chrono::milliseconds timeout) {
    return spinUntil(
               [&] {
                   // The child's end stops the wait too, so a missing line fails early; the check
                   // after the spin tells the two cases apart.
                   readOutput();
                   return m_lines.contains(line) || m_process.state() == QProcess::NotRunning;
               },
               timeout) &&
           m_lines.contains(line);
}

int CliProcess::finish(std::chrono::milliseconds timeout) {
    spinUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeout);
    readOutput();
    if (m_process.state() != QProcess::NotRunning)
        return -1;
    // A crash or a fatal signal gives -1 as well, since there is no exit code to report.
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

QStringList CliProcess::outputLines() {
    readOutput();
    return m_lines;
}

QString CliProcess::errorOutput() {
    readOutput();
    return QString::fromUtf8(m_error);
}

QList<QUrl> CliProcess::opened() const {
    QFile file(m_bin.filePath(QStringLiteral("opened")));
    QList<QUrl> urls;
    // The script creates the file on its first run, so a missing file means nothing was opened.
    if (!file.open(QIODevice::ReadOnly))
        return urls;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            urls << QUrl(QString::fromUtf8(line));
    return urls;
}
