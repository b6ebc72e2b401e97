/*
 * Runs the command line program as a child and gathers its output as whole lines, whether it
 * arrives through QProcess, a pseudo-terminal or a pipe. The start functions for the last two
 * prepare m_output and a child modifier, then go through start(). Output moves only when
 * readOutput() is called, which the waiting and reading functions do; it feeds m_partial, m_lines
 * and m_error. The waits spin the event loop, so QProcess can notice the child's end meanwhile.
 */
#include "tests/support/CliProcess.h"

#include "tests/support/CoroTest.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

CliProcess::CliProcess() {
    writeExecutable(
        m_bin.filePath(QStringLiteral("xdg-open")),
        QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened\"\n"));
    auto environment = QProcessEnvironment::systemEnvironment();
    // The scratch folder comes first in PATH, so its xdg-open is found before an installed one.
    environment.insert(QStringLiteral("PATH"),
                       m_bin.path() + u':' + environment.value(QStringLiteral("PATH")));
    m_process.setProcessEnvironment(environment);
}

CliProcess::~CliProcess() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    if (m_output >= 0)
        ::close(m_output);
}

void CliProcess::startOnTerminal(const QStringList& arguments) {
    // O_NOCTTY keeps the new terminal from becoming the test's own controlling terminal. O_CLOEXEC
    // keeps the master side out of the child; a copy there would hold the terminal open after
    // closeOutput().
    m_output = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_output < 0 || ::grantpt(m_output) != 0 || ::unlockpt(m_output) != 0)
        return;
    ::fcntl(m_output, F_SETFL, O_NONBLOCK);
    // ptsname() returns a static buffer, so the name is copied before the fork and the child has
    // only system calls left to make.
    m_process.setChildProcessModifier([name = QByteArray(::ptsname(m_output))] {
        // A session of its own, whose controlling terminal is the new one.
        ::setsid();
        // TIOCSCTTY works only for a session leader without a controlling terminal, which is why
        // setsid() comes first.
        const int terminal = ::open(name.constData(), O_RDWR);
        if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0)
            ::_exit(127);
        for (const int channel : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            ::dup2(terminal, channel);
        // Were the terminal itself one of descriptors 0 to 2, closing it would take away a
        // standard channel.
        if (terminal > STDERR_FILENO)
            ::close(terminal);
    });
    start(arguments);
}

void CliProcess::startIntoPipe(const QStringList& arguments) {
    int ends[2];
    // Both ends close on exec, and only the dup2() copy on standard output survives in the
    // program. A reading end left open there would prevent the SIGPIPE that closeOutput() is meant
    // to cause.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    m_output = ends[0];
    ::fcntl(m_output, F_SETFL, O_NONBLOCK);
    m_process.setChildProcessModifier([writer = ends[1]] { ::dup2(writer, STDOUT_FILENO); });
    start(arguments);
    ::close(ends[1]);
}

void CliProcess::closeOutput() {
    // Takes in what is already waiting, since it is lost once the descriptor is closed.
    readOutput();
    if (m_output >= 0)
        ::close(m_output);
    m_output = -1;
}

void CliProcess::signal(int signal) {
    // The process id is 0 when nothing runs, and kill() with 0 would signal the test's whole
    // process group.
    if (m_process.processId() > 0)
        ::kill(pid_t(m_process.processId()), signal);
}

void CliProcess::breakOpener() {
    // The address is still recorded before the failure, so opened() lists failed attempts too.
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
    // A terminal shows both outputs, with its own line ends; a pipe, standard output.
    for (char buffer[4096]; m_output >= 0;) {
        const ssize_t got = ::read(m_output, buffer, sizeof buffer);
        // Ends the loop when nothing is waiting (the descriptor does not block), at end of file,
        // and on the error a terminal gives once its other side is closed.
        if (got <= 0)
            break;
        m_partial += QByteArray(buffer, got).replace('\r', "");
    }
    qsizetype end;
    // Only complete lines move on: "a\nb" adds "a" and leaves "b" for the next read. Decoding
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
                   // Reading before the state check lets a line printed just before the end still
                   // count. Lines from earlier reads count as well.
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
    // A program killed by a signal also gives -1; exitDescription() tells the cases apart.
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

QString CliProcess::exitDescription() const {
    if (m_process.state() != QProcess::NotRunning)
        return QStringLiteral("still running");
    return m_process.exitStatus() == QProcess::NormalExit
               ? QStringLiteral("exit status %1").arg(m_process.exitCode())
               : QStringLiteral("killed by signal %1").arg(m_process.exitCode());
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
    if (!file.open(QIODevice::ReadOnly))
        return urls;
    // The line break after the last address leaves an empty piece, which is skipped.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            urls << QUrl(QString::fromUtf8(line));
    return urls;
}
