#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

/// A stand-in for the ssh client: a small shell script that records the arguments of every
/// run and plays back a canned reply. Named `name` (the relay treats a program named ssh as
/// one, so a stand-in for the host tool itself takes another name).
class FakeSsh {
public:
    explicit FakeSsh(const QString& name = QStringLiteral("ssh"));

    /// The executable to give as `sshPath`.
    QString path() const;
    /// What the next runs print and how they exit.
    void play(const QByteArray& output, const QByteArray& errorOutput = {}, int exitStatus = 0);
    /// Makes runs wait this long before answering (to keep a forward "running").
    void delay(double seconds);
    /// What `ssh -G` prints (by default OpenSSH's defaults for sharing). Those runs are
    /// counted apart, not among runs().
    void setSettings(const QByteArray& settings);
    int settingsQueries() const;
    /// The arguments of every run so far, oldest first.
    QList<QStringList> runs() const;

private:
    const QString m_name;
    QTemporaryDir m_dir;
};
