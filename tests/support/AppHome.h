#pragma once

#include "tests/support/FakeSsh.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

/// A private home for runs of the tray app: its settings (teammate "Tess", a stand-in ssh that
/// answers with no jobs), its own runtime directory and so its own instance socket.
class AppHome {
public:
    AppHome();

    FakeSsh& ssh() { return m_ssh; }
    QString runtimeDirectory() const;
    /// The instance socket that the app listens on in this home.
    QString socketPath() const;

    /// `base` with this home's configuration and runtime directory.
    QProcessEnvironment environment(QProcessEnvironment base) const;

    /// Starts `tessik-vek` with `arguments` in `environment` (see environment()). By default its
    /// standard error is kept for reading, its standard output goes to the test's.
    std::unique_ptr<QProcess>
    start(const QStringList& arguments, const QProcessEnvironment& environment,
          QProcess::ProcessChannelMode channels = QProcess::ForwardedOutputChannel) const;
    /// The same, in a process group of its own: for an app that the test stops (SIGSTOP).
    /// Under ctest every test shares one process group, and in a full run something sent to
    /// that group woke a stopped app (a kill() with a pid of 0, or the kernel's SIGHUP and
    /// SIGCONT to an orphaned group with a stopped member). Alone in its group it stays
    /// stopped, and a stopped member no longer puts the other tests' processes at risk.
    std::unique_ptr<QProcess> startInOwnGroup(const QStringList& arguments,
                                              const QProcessEnvironment& environment) const;

    /// Whether the stand-in ssh ran `submit Tess BRANCH`.
    bool submitted(const QString& branch) const;
    /// How many ssh runs named `command`.
    int runsOf(const QString& command) const;

private:
    QTemporaryDir m_dir;
    FakeSsh m_ssh;
};

/// Ends `process` (SIGTERM, then SIGKILL) and waits for it.
void endProcess(QProcess& process);
