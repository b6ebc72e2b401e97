#pragma once

#include <QDeadlineTimer>
#include <QProcess>

#include <optional>
#include <sys/types.h>

/// A child process that is ended when it goes out of scope.
class Child {
public:
    /// With a `logFile`, all the child prints goes there instead of to line() and stderr.
    Child(const QString& program, const QStringList& arguments,
          const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
          const QString& logFile = {}) {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(logFile.isEmpty() ? QProcess::ForwardedErrorChannel
                                                          : QProcess::SeparateChannels);
        if (!logFile.isEmpty()) {
            m_process.setStandardOutputFile(logFile, QIODevice::Append);
            m_process.setStandardErrorFile(logFile, QIODevice::Append);
        }
        m_process.start(program, arguments);
        m_process.waitForStarted(10000);
    }
    ~Child() { end(); }

    /// The first line the child prints, waiting at most `seconds`.
    std::optional<QByteArray> line(int seconds = 30) {
        const QDeadlineTimer deadline(seconds * 1000);
        while (!m_process.canReadLine()) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return std::nullopt;
            m_process.waitForReadyRead(100);
        }
        return m_process.readLine().trimmed();
    }
    pid_t pid() const { return pid_t(m_process.processId()); }
    bool running() const { return m_process.state() == QProcess::Running; }

    /// Closes its input (how the benchmark's own peers are told to end), then terminates.
    void end() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (m_process.waitForFinished(2000))
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

private:
    QProcess m_process;
};
