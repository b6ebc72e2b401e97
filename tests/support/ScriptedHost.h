#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

/// A host tool whose answers a test scripts, and a stand-in ssh that runs it on this computer.
///
/// The tool answers "status" from a sequence of replies: each run takes the next one, and the
/// last one repeats. Every other command answers {"ok":true} unless scripted. Port forwards
/// (`ssh -N`) are counted and then just wait until terminated. The tool can also be placed
/// behind a real sshd: give the folder it should live in.
class ScriptedHost {
public:
    /// Keeps its files in a temporary folder of its own, or in `folder` when given.
    explicit ScriptedHost(const QString& folder = {});

    /// The host tool to configure as `hostCommand`.
    QString toolPath() const;
    /// The stand-in ssh to configure as `sshPath`: it runs the tool directly.
    QString sshPath() const;

    /// The replies of the next status runs, in order; `delays` (seconds) holds back each one.
    void setStatusReplies(const QList<QByteArray>& replies, const QList<double>& delays = {});
    /// Holds back the answer of every run that takes reply `index` (from 1) of the replies
    /// set last, until it is released.
    void holdStatusReply(int index);
    void releaseStatusReply(int index);
    /// Releases every held reply, of earlier sets too.
    void releaseEveryStatusReply();
    /// What `command` prints on standard output and error, and its exit status.
    void script(const QString& command, const QByteArray& output, int exitStatus = 0,
                const QByteArray& errorOutput = {});
    /// Makes every run of `command` wait this long before answering.
    void delay(const QString& command, double seconds);

    /// The arguments of every tool run so far, oldest first.
    QList<QStringList> runs() const;
    /// How many runs of `command` there were.
    int runCount(const QString& command) const;
    /// How many runs of `command` waited out their delay and answered (were not killed).
    int finishedCount(const QString& command) const;
    /// How many port forwards the stand-in ssh was asked for.
    int forwardCount() const;

private:
    QString file(const QString& name) const;

    QTemporaryDir m_own;
    QString m_folder;
    int m_statusSets = 0;
    QString m_statusSet;
};
