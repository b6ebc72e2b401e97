#pragma once

#include "core/Attempt.h"
#include "core/HostResponse.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>

class CancelToken;
class CommandCount;
class HostClient;

/// The local end of the user's preview: which job it carries, opening it on request or when a
/// status load finds the preview ready, and letting it go once that job is no longer the
/// user's, so that another program of the user's may take the port.
class LocalPreview : public QObject {
    Q_OBJECT
public:
    /// Opens go through `client`, which outlives the local preview, are counted in `commands`
    /// and end when `ending` is cancelled; once it is, their outcome is dropped.
    LocalPreview(HostClient& client, CommandCount& commands, std::shared_ptr<CancelToken> ending,
                 QObject* parent = nullptr);

    /// The local address of the preview when it was made reachable but the browser could not
    /// be asked to show it; empty once an open showed it, or after clearUnopened().
    QUrl unopenedAddress() const { return m_unopenedAddress; }
    void clearUnopened();

    /// Opens the preview of `job` unless the local end carries it already, the job has no port,
    /// or an open of it is under way; announces it with openedByItself().
    QCoro::Task<> openAutomatically(HostJob job);
    /// Opens the preview of the job `jobID` at the host's `port`, as the user asked.
    QCoro::Task<> openOnRequest(QString jobID, qint64 port);
    /// Closes the local end if the job it carries is not `mine` any more, or has failed.
    void letGoIfStale(const std::optional<HostJob>& mine);
    /// Forgets which job the local end carries (another host answers now).
    void forget() { m_carriedJobID.reset(); }

Q_SIGNALS:
    void unopenedAddressChanged();
    /// The user's ready preview was opened by itself (not on request).
    void openedByItself();
    /// An open failed; `byItself` when it was not asked for (a status load found the preview
    /// ready).
    void failed(std::exception_ptr failure, bool byItself);

private:
    /// Takes up how an open of the job `jobID` ended: a failure is told; else the local end
    /// carries that job, and its address waits where the browser could not be asked to show it.
    void opened(const Attempt<bool>& outcome, const QString& jobID, bool byItself);

    HostClient& m_client;
    CommandCount& m_commands;
    const std::shared_ptr<CancelToken> m_ending;
    QUrl m_unopenedAddress;
    /// The job whose preview the local end carries.
    std::optional<QString> m_carriedJobID;
    /// Jobs whose automatic open is under way, so that overlapping loads open each once.
    QSet<QString> m_openingJobIDs;
};
