#include "tests/support/AppHome.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

AppHome::AppHome() {
    m_ssh.play(R"({"ok":true,"jobs":[],"branches":["main"]})");
    QDir(m_dir.path()).mkpath(QStringLiteral("config/tessik-vek"));
    QDir(m_dir.path()).mkpath(QStringLiteral("runtime"));
    // The XDG base directory rules want a runtime directory that only its owner can enter (0700),
    // while mkpath() leaves the mode to the umask.
    QFile::setPermissions(runtimeDirectory(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile settings(m_dir.filePath(QStringLiteral("config/tessik-vek/tessik-vek.conf")));
    if (settings.open(QIODevice::WriteOnly)) {
        // The teammate written here has to stay the "Tess" that submitted() looks for.
        settings.write("[General]\nhost=builder@mini\nteammate=Tess\nnotifications=false\n"
                       "sshPath=" +
                       QFile::encodeName(m_ssh.path()) + "\n");
    }
}

QString AppHome::runtimeDirectory() const {
    return m_dir.filePath(QStringLiteral("runtime"));
}

QString AppHome::socketPath() const {
    return QDir(runtimeDirectory()).filePath(QStringLiteral("tessik-vek.socket"));
}

QProcessEnvironment AppHome::environment(QProcessEnvironment base) const {
    base.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    base.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDirectory());
    // The app ends without tearing anything down, leaving the waits of its commands unfinished;
    // that is no leak worth failing its exit status for in a sanitizer build.
    base.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    return base;
}

namespace {
std::unique_ptr<QProcess> startApp(const QStringList& arguments,
                                   const QProcessEnvironment& environment,
                                   QProcess::ProcessChannelMode channels, bool ownGroup) {
    auto app = std::make_unique<QProcess>();
    app->setProcessEnvironment(environment);
    app->setProcessChannelMode(channels);
    // Runs in the child between fork and exec, so the group is in place before the program's first
    // instruction.
    if (ownGroup)
        app->setChildProcessModifier([] { ::setpgid(0, 0); });
    app->start(QStringLiteral(VEK_CLI_PATH), arguments);
    // The result is not checked: after a failed start the caller gets a process in the state
    // NotRunning.
    app->waitForStarted();
    return app;
}
} // namespace

std::unique_ptr<QProcess> AppHome::start(const QStringList& arguments,
                                         const QProcessEnvironment& environment,
                                         QProcess::ProcessChannelMode channels) const {
    return startApp(arguments, environment, channels, false);
}

std::unique_ptr<QProcess> AppHome::startInOwnGroup(const QStringList& arguments,
                                                   const QProcessEnvironment& environment) const {
    return startApp(arguments, environment, QProcess::ForwardedOutputChannel, true);
}

bool AppHome::submitted(const QString& branch) const {
    const QStringList wanted{QStringLiteral("submit"), QStringLiteral("Tess"), branch};
    // Only the last three arguments count, so options and a host before them do not matter: a run
    // ending in submit, Tess, main matches the branch "main".
    for (const QStringList& run : m_ssh.runs()) {
        if (run.size() >= 3 && run.mid(run.size() - 3) == wanted)
            return true;
    }
    return false;
}

int AppHome::runsOf(const QString& command) const {
    int count = 0;
    for (const QStringList& run : m_ssh.runs())
        count += run.contains(command) ? 1 : 0;
    return count;
}

void endProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    // A process stopped by SIGSTOP does not act on SIGTERM until it is continued, but SIGKILL ends
    // it even so. The two waits take at most about six seconds together.
    process.terminate();
    if (!process.waitForFinished(3000))
        process.kill();
    process.waitForFinished(3000);
}
