#include "hostclient/SshTunnel.h"

#include "core/SignalLatch.h"
#include "core/SshSharing.h"
#include "core/StartAndWait.h"
#include "core/VekError.h"
#include "hostclient/ForwardRecord.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QVariant>

#include <csignal>
#include <unistd.h>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace {
/// How long a killed forward may take to go once it has been killed.
constexpr std::chrono::milliseconds killGrace{500};
/// Marks a forward that was asked to end.
constexpr char endingProperty[] = "vekForwardEnding";

std::chrono::milliseconds remaining(const QDeadlineTimer& deadline) {
    return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
}

bool isRunning(const QPointer<QProcess>& process) {
    return process && process->state() != QProcess::NotRunning;
}

/// Sends `signal` to a running forward and the rest of its process group: an `sshPath` wrapper
/// that runs ssh as its child, rather than becoming it, would otherwise leave ssh on the port.
void signalForward(QProcess* forward, int signal) {
    if (forward->state() == QProcess::NotRunning)
        return;
    // Not reaped yet, its id still names its group, which it leads (unless it has not made
    // the group yet: then it alone is signalled).
    if (const qint64 group = forward->processId(); group > 0 && ::kill(-pid_t(group), signal) == 0)
        return;
    if (signal == SIGKILL)
        forward->kill();
    else
        forward->terminate();
}

QStringList forwardArguments(const VekConfiguration& configuration, qint64 remotePort) {
    // The forward must be this process's own: handed to a shared connection, ssh would exit
    // at once and leave the port with a connection that outlives the app.
    return QStringList{QStringLiteral("-N"), QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
                       QStringLiteral("-o"), QStringLiteral("ExitOnForwardFailure=yes")}
           << SshSharing::forwardOptions() << QStringLiteral("-L")
           << QStringLiteral("127.0.0.1:%1:127.0.0.1:%2")
                  .arg(configuration.localPort)
                  .arg(remotePort)
           << configuration.host;
}
} // namespace

SshTunnel::SshTunnel(const VekConfiguration& configuration, qint64 remotePort, QObject& owner)
    : m_process(new QProcess(&owner))
    , m_host(configuration.host)
    , m_sshPath(configuration.sshPath) {
    QProcess* process = m_process;
    process->setProgram(configuration.sshPath);
    process->setArguments(forwardArguments(configuration, remotePort));
    // ssh's own complaints go where the app's go; it reads nothing.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setChildProcessModifier([parent = ::getpid()] {
        // A group of its own, which ends as one: with a wrapper around ssh, and kept out of the
        // terminal's signals, which are this program's to handle (it ends the forward itself).
        ::setpgid(0, 0);
#ifdef Q_OS_LINUX
        // The forward ends with this program, however it ends. Only the direct child hears
        // it: what a wrapper leaves behind, the next program that wants the port ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(1); // the program died before the signal was set up
#else
        Q_UNUSED(parent);
#endif
    });
    // The process cleans up after itself once ssh has gone, whether or not this object is
    // still there.
    const qint64 localPort = configuration.localPort;
    const ForwardRecord::Target target{configuration.host, remotePort};
    const auto pid = std::make_shared<qint64>(0);
    connect(process, &QProcess::started, process, [process, localPort, target, pid] {
        *pid = process->processId();
        ForwardRecord::write(localPort, *pid, target, *pid);
    });
    connect(process, &QProcess::finished, process, [process, localPort, pid] {
        ForwardRecord::remove(localPort, *pid);
        process->deleteLater();
    });
    connect(process, &QProcess::finished, this, [this] {
        if (m_process && m_onEnded)
            m_onEnded();
    });
}

SshTunnel::~SshTunnel() {
    stop();
}

QCoro::Task<> SshTunnel::start(std::shared_ptr<CancelToken> cancel) {
    const QPointer<SshTunnel> self(this);
    const QPointer<QProcess> process = m_process;
    const ProcessWait wait = co_await startAndWait(process.get(), &QProcess::started,
                                                   QIODevice::ReadOnly,
                                                   std::chrono::milliseconds{-1}, cancel);
    if (wait == ProcessWait::Reached)
        co_return; // also when stopped meanwhile: whoever stopped it has taken over
    if (wait == ProcessWait::FailedToStart && process) {
        const QString text = process->errorString();
        process->deleteLater();
        throw PlatformError(text);
    }
    throw CancelledError();
}

void SshTunnel::stop() {
    QProcess* process = m_process;
    m_process = nullptr;
    if (!process)
        return;
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    process->setProperty(endingProperty, true);
    signalForward(process, SIGTERM); // it deletes itself once ssh has gone
}

void SshTunnel::whenTurnedAway(std::function<void()> handler) {
    m_onEnded = std::move(handler);
}

bool SshTunnel::isRunning() const {
    return ::isRunning(m_process);
}

bool SshTunnel::goesThrough(const VekConfiguration& configuration) const {
    return configuration.host == m_host && configuration.sshPath == m_sshPath;
}

QList<QPointer<QProcess>> SshTunnel::ending(const QObject& owner) {
    QList<QPointer<QProcess>> ending;
    for (QProcess* process : owner.findChildren<QProcess*>(Qt::FindDirectChildrenOnly))
        if (process->property(endingProperty).toBool() && process->state() != QProcess::NotRunning)
            ending << process;
    return ending;
}

QCoro::Task<bool> SshTunnel::waitForExit(QList<QPointer<QProcess>> forwards,
                                         std::chrono::milliseconds timeout,
                                         std::shared_ptr<CancelToken> cancel) {
    const QDeadlineTimer deadline(timeout);
    for (const QPointer<QProcess>& process : forwards) {
        if (cancel && cancel->isCancelled())
            co_return false;
        if (!::isRunning(process))
            continue;
        SignalLatch ended;
        QObject::connect(process.get(), &QProcess::finished, &ended, &SignalLatch::release);
        ended.releaseWhenDestroyed(process.get());
        co_await ended.wait(remaining(deadline), cancel);
    }
    co_return !(cancel && cancel->isCancelled());
}

QCoro::Task<bool> SshTunnel::endWithin(QList<QPointer<QProcess>> forwards,
                                       std::chrono::milliseconds timeout,
                                       std::shared_ptr<CancelToken> cancel) {
    if (!co_await waitForExit(forwards, timeout, cancel))
        co_return false;
    for (const QPointer<QProcess>& process : forwards)
        if (::isRunning(process))
            signalForward(process, SIGKILL);
    co_return co_await waitForExit(forwards, killGrace, cancel);
}

void SshTunnel::reapAll(const QObject& owner) {
    // Reaped here rather than left to Qt, which would kill the forward without its group and
    // say so on standard error.
    for (QProcess* process : owner.findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        if (process->state() == QProcess::NotRunning)
            continue;
        if (!process->waitForFinished(int(killGrace.count()))) {
            signalForward(process, SIGKILL);
            process->waitForFinished(int(killGrace.count()));
        }
    }
}
