#pragma once

#include "core/SignalLatch.h"
#include "session/PreviewSession.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <optional>

class HostClient;
class TerminationWatcher;

/// Follows a session on the terminal: prints its status title whenever it changes, with the
/// detail line indented below it (again when the detail changes under the same title).
class SessionFollower : public QObject {
    Q_OBJECT
public:
    enum class Mode {
        /// Runs until interrupted and opens nothing; failures are shown like any other title.
        Watch,
        /// Follows the user's build of one branch: ends with status 1 and the failure text on
        /// standard error as soon as the phase is failed or the user's job turns into a build of
        /// another branch, and with status 0 once the host no longer has the job (its preview
        /// was stopped, or the build cancelled, from elsewhere); opens the preview once it is
        /// ready and keeps it reachable until interrupted.
        Build,
    };

    /// How a build ends when it is interrupted.
    enum class OnInterrupt {
        /// The preview is stopped on the host too, as quitting the app does.
        Stop,
        /// The preview stays live on the host; only the local end is closed.
        Keep,
    };

    SessionFollower(PreviewSession& session, HostClient& client, TerminationWatcher& watcher,
                    Mode mode, OnInterrupt onInterrupt = OnInterrupt::Stop);

    /// Follows until the end described by the mode, ends the local end of a preview, and
    /// returns the exit status. A build follows the session's branch as it is when this starts.
    QCoro::Task<int> run();

private:
    enum class End { Interrupted, Failed, Replaced, EndedElsewhere, Dropped };

    void scheduleShow();
    void show();
    void previewOpened();
    /// Ends the build, and says so, when the host no longer has the job it listed for the
    /// branch; true then.
    bool endedElsewhere(const PreviewSession::Phase& phase, const std::optional<HostJob>& job);
    void finish(End end, int status);
    /// Stops the preview on the host through the session, or says it stays live.
    QCoro::Task<> endInterruptedBuild();

    PreviewSession& m_session;
    HostClient& m_client;
    const Mode m_mode;
    const OnInterrupt m_onInterrupt;
    QString m_branch;
    bool m_showScheduled = false;
    bool m_polling = false;
    bool m_opened = false;
    /// The phase of the user's job of the branch as the host last had it: queued, building or
    /// previewing; nullopt before the host listed it.
    std::optional<PreviewSession::Phase::Kind> m_jobPhase;
    std::optional<QString> m_title;
    std::optional<QString> m_detail;
    End m_end = End::Interrupted;
    int m_status = 0;
    SignalLatch m_done;
};
