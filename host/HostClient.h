#pragma once

#include "CancelToken.h"
#include "HostResponse.h"
#include "UrlOpener.h"
#include "VekConfiguration.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <memory>

class QProcess;

/// How long the reachability wait of a preview tries, and how often.
struct ReachabilityTimings {
    std::chrono::milliseconds requestTimeout{1000};
    std::chrono::milliseconds pause{200};
    int attempts = 30;
};

/// The one object through which every host request goes: host commands over SSH or the
/// relay, and the local end of a preview (an SSH port forward or a relay proxy).
class HostClient : public QObject {
    Q_OBJECT
public:
    explicit HostClient(VekConfiguration configuration, UrlOpener opener = systemUrlOpener(),
                        ReachabilityTimings timings = {}, QObject* parent = nullptr);
    ~HostClient() override;

    const VekConfiguration& configuration() const { return m_configuration; }

    /// The host's whole reply to "status", also when its `ok` is false.
    QCoro::Task<HostResponse> status();
    /// The branches the host can build, in the host's order.
    QCoro::Task<QStringList> branches();
    /// Queues a preview build of `branch` for the local teammate.
    QCoro::Task<> submit(QString branch);
    /// Cancels the local teammate's build; the host's answer is not examined.
    QCoro::Task<> cancel();
    /// Makes the preview on the build host's `port` reachable at the local address, waits
    /// until it answers and opens it in the browser. `cancel` ends the wait early.
    QCoro::Task<> open(qint64 port, std::shared_ptr<CancelToken> cancel = {});
    /// Takes the local end down and asks the host to stop the preview. Never fails.
    QCoro::Task<> stop();

    /// Ends the local end (tunnel and proxy) without telling the host.
    void closeLocalEnd();
    /// Waits, at most `timeout`, until every forward that was asked to end has exited, so a
    /// program can leave without cutting one off mid-way.
    QCoro::Task<> settle(std::chrono::milliseconds timeout = std::chrono::seconds(3));

    /// The local address of previews: "http://127.0.0.1:" and the local port.
    QUrl localAddress() const;
    bool hasRunningTunnel() const;
    bool hasRelayProxy() const { return m_relayProxy != nullptr; }

Q_SIGNALS:
    /// The SSH port forward ended on its own (not through stop() or a replacement).
    void tunnelEnded();

private:
    QCoro::Task<HostResponse> remote(QStringList arguments);
    QCoro::Task<HostResponse> remoteOverSsh(QStringList arguments);
    QCoro::Task<> startTunnel(qint64 remotePort);
    void endTunnel();
    QCoro::Task<> waitUntilReachable(QUrl url, std::shared_ptr<CancelToken> cancel);

    VekConfiguration m_configuration;
    UrlOpener m_opener;
    ReachabilityTimings m_timings;
    QPointer<QProcess> m_tunnel;
    std::unique_ptr<PreviewProxy> m_relayProxy;
};
