/*
 * Sends each host command through the relay when relay() yields one, and otherwise through a new
 * ssh process whose output is decoded as JSON. Opening a preview first sets up a local end, then
 * polls the local address over HTTP, and hands it to the opener only after a 200. m_tunnel holds
 * the current forward; one that was asked to end stays a child of the client until ssh exits,
 * which is what settle() waits for. Failures travel as exceptions, except that stop() swallows
 * those of its host request.
 */
#include "HostClient.h"

#include "BranchName.h"
#include "ProcessRunner.h"
#include "ProcessStart.h"
#include "ShellWord.h"
#include "SignalLatch.h"
#include "VekError.h"

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>

namespace {
/// A cookie jar that forgets everything it is given.
class ForgetfulCookieJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

/// An HTTP client that keeps nothing beyond its own life, and on the way out drops its
/// connections and aborts what is still in flight.
class EphemeralHttp {
public:
    EphemeralHttp()
        : m_manager(new QNetworkAccessManager) {
        // The manager takes ownership of the jar.
        m_manager->setCookieJar(new ForgetfulCookieJar(m_manager.get()));
        m_manager->setCache(nullptr);
        // Keeps a system proxy out of the way of requests to the loopback address.
        m_manager->setProxy(QNetworkProxy::NoProxy);
    }
    ~EphemeralHttp() {
        abortCurrent();
        m_manager->clearAccessCache();
        m_manager->clearConnectionCache();
    }

    // One request at a time: a new one aborts and releases the one before. The reply stays owned
    // here, so callers must not use the pointer after the next get() or abortCurrent().
    QNetworkReply* get(const QUrl& url) {
        abortCurrent();
        QNetworkRequest request(url);
        // A cached page would prove nothing; the 200 has to come from the preview itself.
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        m_reply.reset(m_manager->get(request));
        return m_reply.get();
    }

    void abortCurrent() {
        if (m_reply && m_reply->isRunning())
            m_reply->abort();
        m_reply.reset();
    }

private:
    LaterPtr<QNetworkAccessManager> m_manager;
    LaterPtr<QNetworkReply> m_reply;
};

const QString kStop = QStringLiteral("stop");
} // namespace

HostClient::HostClient(VekConfiguration configuration, UrlOpener opener,
                       ReachabilityTimings timings, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_opener(std::move(opener))
    , m_timings(timings) {}

HostClient::~HostClient() = default;

QCoro::Task<HostResponse> HostClient::status() {
    // gcc 12 miscompiles a braced list inside a co_await expression: name it first.
    const QStringList arguments{QStringLiteral("status")};
    co_return co_await remote(arguments);
}

QCoro::Task<QStringList> HostClient::branches() {
    const QStringList arguments{QStringLiteral("branches")};
    const HostResponse reply = co_await remote(arguments);
    // A refusal becomes an exception, while an accepted reply without a list gives an empty one.
    if (!reply.ok)
        throw VekError::host(reply.message.value_or(QStringLiteral("Could not load branches.")));
    co_return reply.branches.value_or(QStringList{});
}

QCoro::Task<> HostClient::submit(QString branch) {
    // Checked before any request, so a name such as "-x" reaches neither the relay nor ssh.
    if (!BranchName::isValid(branch))
        throw VekError::invalidBranch();
    const QStringList arguments{QStringLiteral("submit"), m_configuration.teammate(), branch};
    const HostResponse reply = co_await remote(arguments);
    if (!reply.ok)
        throw VekError::host(
            reply.message.value_or(QStringLiteral("The host rejected the preview.")));
}

QCoro::Task<> HostClient::cancel() {
    const QStringList arguments{QStringLiteral("cancel"), m_configuration.teammate()};
    // A reply with `ok` false passes unnoticed, but a failed ssh connection still throws, unlike
    // in stop().
    co_await remote(arguments);
}

QCoro::Task<HostResponse> HostClient::remote(QStringList arguments) {
    if (const auto relay = co_await m_configuration.relay())
        co_return co_await m_configuration.relayRoute->remote(*relay, arguments);
    co_return co_await remoteOverSsh(arguments);
}

QCoro::Task<HostResponse> HostClient::remoteOverSsh(QStringList arguments) {
    // A destination that ssh could read as an option must never reach it.
    if (const QString problem = m_configuration.hostProblem(); !problem.isEmpty())
        throw VekError::configuration(problem);

    // With BatchMode ssh fails instead of asking for a password, which nobody could type here.
    // hostCommand is not quoted, so the remote shell interprets it; the arguments added below are.
    QStringList sshArguments{QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
                             QStringLiteral("-o"), QStringLiteral("ConnectTimeout=5"),
                             m_configuration.host, m_configuration.hostCommand};
    // ssh joins the words after the destination into one line for the remote login shell.
    for (const QString& argument : arguments)
        sshArguments << shellWord(argument);

    ProcessRunner runner;
    const ProcessRunner::Result result = co_await runner.run(m_configuration.sshPath, sshArguments);
    // ssh passes on the remote command's exit status and uses 255 for its own failures, so both
    // end here as a connection error. A refusal in JSON is therefore read only when the remote
    // command exits with 0.
    if (result.exitStatus != 0)
        throw VekError::connection(result.errorOutput.trimmed());
    auto reply = HostResponse::decode(result.output.toUtf8());
    if (!reply)
        throw VekError::invalidResponse();
    co_return *reply;
}

QUrl HostClient::localAddress() const {
    return QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(m_configuration.localPort));
}

// A process that is still starting counts as running.
bool HostClient::hasRunningTunnel() const {
    return m_tunnel && m_tunnel->state() != QProcess::NotRunning;
}

QCoro::Task<> HostClient::open(qint64 port, std::shared_ptr<CancelToken> cancel) {
    if (const auto relay = co_await m_configuration.relay()) {
        // The new proxy is given the same local port, so the old one has to let go of it first.
        if (m_relayProxy)
            m_relayProxy->stop();
        // On failure the stopped old proxy stays referenced, as does an old tunnel.
        m_relayProxy =
            m_configuration.relayRoute->startProxy(*relay, port, m_configuration.localPort);
    } else {
        co_await startTunnel(port);
    }
    const QUrl address = localAddress();
    // A timeout or cancel throws past the opener and leaves the local end up; closeLocalEnd() or
    // stop() takes it down.
    co_await waitUntilReachable(address, cancel);
    m_opener(address);
}

QCoro::Task<> HostClient::startTunnel(qint64 remotePort) {
    endTunnel();
    if (const QString problem = m_configuration.hostProblem(); !problem.isEmpty())
        throw VekError::configuration(problem);

    auto* tunnel = new QProcess(this);
    tunnel->setProgram(m_configuration.sshPath);
    tunnel->setArguments(
        {QStringLiteral("-N"), QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
         QStringLiteral("-o"), QStringLiteral("ExitOnForwardFailure=yes"), QStringLiteral("-L"),
         QStringLiteral("%1:127.0.0.1:%2").arg(m_configuration.localPort).arg(remotePort),
         m_configuration.host});
    // ssh's own complaints go where the app's go; it reads nothing.
    tunnel->setProcessChannelMode(QProcess::ForwardedChannels);
    tunnel->setStandardInputFile(QProcess::nullDevice());

    // This shows only that the ssh program launched; whether the forward works is left to
    // waitUntilReachable().
    if (!co_await startAndWait(tunnel, &QProcess::started, QIODevice::ReadOnly)) {
        const QString text = tunnel->errorString();
        tunnel->deleteLater();
        throw PlatformError(text);
    }
    // A tunnel that ends on its own is cleaned up then; until then it stays referenced.
    connect(tunnel, &QProcess::finished, this, [this, tunnel] {
        if (m_tunnel == tunnel)
            Q_EMIT tunnelEnded();
        tunnel->deleteLater();
    });
    m_tunnel = tunnel;
}

void HostClient::endTunnel() {
    if (!m_tunnel)
        return;
    QProcess* tunnel = m_tunnel;
    // Cleared before terminate(), so the handler set in startTunnel() finds no match and does not
    // report a requested end as tunnelEnded().
    m_tunnel = nullptr;
    // finished() will not come again for a stopped process, so it is deleted directly.
    if (tunnel->state() == QProcess::NotRunning) {
        tunnel->deleteLater();
    } else {
        // It cleans itself up once ssh has gone; the client does not wait for that.
        connect(tunnel, &QProcess::finished, tunnel, &QObject::deleteLater);
        tunnel->terminate();
    }
}

void HostClient::closeLocalEnd() {
    // Both kinds are ended, because the route may have changed between two calls of open().
    endTunnel();
    if (m_relayProxy) {
        m_relayProxy->stop();
        m_relayProxy.reset();
    }
}

QCoro::Task<> HostClient::settle(std::chrono::milliseconds timeout) {
    const QDeadlineTimer deadline(timeout);
    // Guarded pointers, since a process can be deleted while an earlier one in the list is
    // awaited.
    QList<QPointer<QProcess>> ending;
    // The current tunnel was not asked to end and would use up the whole timeout.
    for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly))
        if (process != m_tunnel && process->state() != QProcess::NotRunning)
            ending << process;
    for (const QPointer<QProcess>& process : ending) {
        if (!process || process->state() == QProcess::NotRunning)
            continue;
        SignalLatch ended;
        connect(process.get(), &QProcess::finished, &ended, &SignalLatch::release);
        // One deadline covers the whole list: if the first process takes 2 of the default 3
        // seconds, the second gets at most 1.
        co_await ended.wait(
            std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())));
    }
}

QCoro::Task<> HostClient::stop() {
    closeLocalEnd();
    try {
        const QStringList arguments{kStop, m_configuration.teammate()};
        co_await remote(arguments);
    } catch (...) {
        // The local end is down whatever the host says.
    }
}

QCoro::Task<> HostClient::waitUntilReachable(QUrl url, std::shared_ptr<CancelToken> cancel) {
    EphemeralHttp http;
    // With the default timings, 30 attempts of up to 1000 ms plus a 200 ms pause give about 36
    // seconds at most, and about 6 when each request is refused at once.
    for (int attempt = 0;;) {
        // Over SSH a forward that has ended can never answer; the relay route has no process
        // to watch, and the route is read again at every attempt.
        if (!(co_await m_configuration.relay()) && !hasRunningTunnel())
            throw VekError::connection(
                QStringLiteral("The private preview connection closed unexpectedly."));

        QNetworkReply* reply = http.get(url);
        SignalLatch answered;
        connect(reply, &QNetworkReply::finished, &answered, &SignalLatch::release);
        if (cancel)
            connect(cancel.get(), &CancelToken::cancelled, &answered, &SignalLatch::release);
        const bool finished = co_await answered.wait(m_timings.requestTimeout);
        // A cancel releases the same latch as an answer, so the token is tested before the reply
        // is judged. This also catches a token cancelled before the wait began, whose signal has
        // already passed.
        if (cancel && cancel->isCancelled())
            throw CancelledError();
        // Without an HTTP answer the attribute is invalid and toInt() gives 0, which counts as not
        // ready.
        if (finished && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
            co_return;
        http.abortCurrent();

        // Waiting on a latch keeps the event loop running and lets a cancel cut the pause short.
        SignalLatch pause;
        if (cancel)
            connect(cancel.get(), &CancelToken::cancelled, &pause, &SignalLatch::release);
        co_await pause.wait(m_timings.pause);
        if (cancel && cancel->isCancelled())
            throw CancelledError();

        // Counted after the pause, so at least one request is made even when `attempts` is 0.
        if (++attempt >= m_timings.attempts)
            throw VekError::connection(
                QStringLiteral("The preview did not become reachable on this Mac."));
    }
}
