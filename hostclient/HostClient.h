#pragma once

#include "core/CancelToken.h"
#include "core/HostResponse.h"
#include "core/RelayRoute.h"
#include "core/UrlOpener.h"
#include "core/VekConfiguration.h"
#include "hostclient/PreviewForward.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

/// The one object through which every host request goes: host commands over SSH or the
/// relay, and the local end of a preview (its PreviewForward).
///
/// Every operation takes an optional cancel token; a cancelled operation ends with a
/// CancelledError and its ssh child, if any, is killed. Destroying the client ends its
/// operations the same way.
class HostClient : public QObject {
    Q_OBJECT
public:
    /// `relayRoute` decides, for each command, whether it goes through the relay; without one
    /// every command goes over SSH. `opener` shows a ready preview in the browser.
    HostClient(VekConfiguration configuration, std::shared_ptr<RelayRoute> relayRoute,
               UrlOpener opener, PreviewTimings timings = {}, QObject* parent = nullptr);
    ~HostClient() override;

    const VekConfiguration& configuration() const { return m_configuration; }
    /// Takes `configuration` for every command and local end started from now on; those under
    /// way end as they began. The local end is taken down when the new configuration names
    /// another local port, and an SSH forward when it names another host or SSH client.
    void setConfiguration(VekConfiguration configuration);

    /// The host's whole reply to "status", also when its `ok` is false.
    QCoro::Task<HostResponse> status(std::shared_ptr<CancelToken> cancel = {});
    /// The branches the host can build, in the host's order.
    QCoro::Task<QStringList> branches(std::shared_ptr<CancelToken> cancel = {});
    /// Queues a preview build of `branch` for the local teammate.
    QCoro::Task<> submit(QString branch, std::shared_ptr<CancelToken> cancel = {});
    /// Cancels the local teammate's build; the host's answer is not examined.
    QCoro::Task<> cancel(std::shared_ptr<CancelToken> cancel = {});
    /// The last lines of the log of the local teammate's last job. Only our own host tool
    /// keeps one; another host refuses the command.
    QCoro::Task<QString> log(std::shared_ptr<CancelToken> cancel = {});
    /// Starts the idle time of the local teammate's preview afresh, so the host does not stop
    /// it for want of use. Only our own host tool knows the command.
    QCoro::Task<> keep(std::shared_ptr<CancelToken> cancel = {});
    /// Makes the preview on the build host's `port` reachable at the local address, waits
    /// until it answers and opens it in the browser. A cancel leaves the local end up. True
    /// when the browser was asked with success; false when the system's opener failed, and the
    /// preview is reachable at localAddress() all the same.
    QCoro::Task<bool> open(qint64 port, std::shared_ptr<CancelToken> cancel = {});
    /// Takes the local end down, then asks the host to stop the preview. Fails as the host
    /// command does; the local end is down all the same.
    QCoro::Task<> stop(std::shared_ptr<CancelToken> cancel = {});

    /// Fails when the local port of previews cannot be had (a `localPort` setting that names no
    /// port, another program on it), so a build can be refused before it is asked for.
    QCoro::Task<> checkLocalPort(std::shared_ptr<CancelToken> cancel = {});
    /// Ends the local end (tunnel and proxy) without telling the host.
    void closeLocalEnd();
    /// Waits, at most `timeout`, until every forward that was asked to end has exited, so a
    /// program can leave without cutting one off mid-way.
    QCoro::Task<> settle(std::chrono::milliseconds timeout = std::chrono::seconds(3));

    /// The local address of previews: "http://127.0.0.1:" and the local port.
    QUrl localAddress() const;
    bool hasRunningTunnel() const;
    bool hasRelayProxy() const;

Q_SIGNALS:
    /// The SSH port forward ended on its own (not through stop() or a replacement).
    void tunnelEnded();
    /// The relay turns the preview's relay proxy away for good, for the reason `failure`.
    void relayTurnedAway(std::exception_ptr failure);

private:
    QCoro::Task<std::optional<RelayEndpoint>> relay();
    QCoro::Task<HostResponse> remote(QStringList arguments, std::shared_ptr<CancelToken> cancel);
    QCoro::Task<HostResponse> remoteOverSsh(QStringList arguments,
                                            std::shared_ptr<CancelToken> cancel);
    /// The options through which a host command shares a connection: none when the user's
    /// own ssh configuration for the host sets ControlMaster or ControlPath (see SshSharing).
    QCoro::Task<QStringList> sharingOptions(std::shared_ptr<CancelToken> cancel);

    VekConfiguration m_configuration;
    const std::shared_ptr<RelayRoute> m_relayRoute;
    const UrlOpener m_opener;
    const std::shared_ptr<CancelToken> m_lifetime;
    PreviewForward* m_forward;
    /// What `ssh -G` said, by SSH client and host: whether the user leaves sharing to us.
    QHash<QString, bool> m_leavesSharingToUs;
};
