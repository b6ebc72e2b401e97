#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>

/// The tessik-vek command line run as a child process, with a stand-in desktop opener on its
/// PATH that records every address it is asked to open.
class CliProcess {
public:
    CliProcess();
    ~CliProcess();

    void start(const QStringList& arguments);
    /// Starts the program on a terminal of its own (a pseudo-terminal it has as its controlling
    /// terminal, on all three standard channels), as in a terminal window.
    void startOnTerminal(const QStringList& arguments);
    /// Starts the program with its standard output into a pipe, as in a pipeline.
    void startIntoPipe(const QStringList& arguments);
    /// Closes the terminal window (the program gets SIGHUP, and its writes there fail), or the
    /// pipe's reading end, as a pipeline's reader that ended (its next write gets SIGPIPE).
    void closeOutput();
    /// Sends `signal` to the program.
    void signal(int signal);
    /// Makes the stand-in opener fail as on a machine without a browser: it complains on both
    /// outputs and exits with status 3.
    void breakOpener();
    /// Waits until a line of standard output is `line` (without its line break); false if the
    /// program ended or the time ran out first.
    bool waitForLine(const QString& line, std::chrono::milliseconds timeout);
    /// Waits for the program to end and returns its exit status (-1 if it did not end).
    int finish(std::chrono::milliseconds timeout);
    /// Asks the program to end with SIGTERM, as a service manager or Ctrl+C would.
    void terminate() { m_process.terminate(); }
    /// Kills the program outright (SIGKILL), as a crash or an out-of-memory kill would.
    void kill() { m_process.kill(); }

    /// How the program ended, for a failure's message.
    QString exitDescription() const;
    /// Every line of standard output read so far.
    QStringList outputLines();
    QString errorOutput();
    /// Standard output and standard error so far, for a failure's message.
    QString transcript() { return outputLines().join(u'\n') + u'\n' + errorOutput(); }
    /// The line with which the command line reports the preview open at `local`.
    static QString previewOpenLine(const QUrl& local) {
        return QStringLiteral("Preview open at %1. Press Ctrl+C to close it.")
            .arg(local.toString());
    }
    /// The addresses handed to the desktop opener so far.
    QList<QUrl> opened() const;

private:
    void readOutput();

    QTemporaryDir m_bin;
    QProcess m_process;
    /// Where the program's output is read from with startOnTerminal() (the terminal's master
    /// side) or startIntoPipe(); -1 otherwise.
    int m_output = -1;
    QStringList m_lines;
    QByteArray m_partial;
    QByteArray m_error;
};
