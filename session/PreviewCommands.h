#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>

class CancelToken;
class CommandCount;
class HostClient;

/// The commands on the user's build and preview whose outcome the phase does not show:
/// cancelling the build, stopping or keeping the preview, and fetching the last build's log.
/// A failure is told by a signal; the status load that follows a command shows what the host
/// made of it.
class PreviewCommands : public QObject {
    Q_OBJECT
public:
    /// Commands go through `client`, are counted in `commands` and end when `ending` is
    /// cancelled, after which nothing more is told or loaded. `loadStatus` loads the status.
    PreviewCommands(HostClient& client, CommandCount& commands, std::shared_ptr<CancelToken> ending,
                    std::function<QCoro::Task<>()> loadStatus, QObject* parent = nullptr);

    void cancel();
    void stop();
    /// Asks the host to keep the preview from stopping for want of use; a failure is told only
    /// when `reportFailure`.
    void keep(bool reportFailure);
    /// Answers with logLoaded or logFailed.
    void loadLog();

Q_SIGNALS:
    /// A cancel, stop or keep failed.
    void failed(std::exception_ptr failure);
    void logLoaded(const QString& log);
    void logFailed(std::exception_ptr failure);

private:
    /// Waits for a host command, tells its failure, then loads the status.
    QCoro::Task<> loadStatusAfter(QCoro::Task<> hostCommand, bool reportFailure = true);
    QCoro::Task<> runLoadLog();

    HostClient& m_client;
    CommandCount& m_commands;
    const std::shared_ptr<CancelToken> m_ending;
    const std::function<QCoro::Task<>()> m_loadStatus;
};
