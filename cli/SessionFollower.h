#pragma once

#include "SignalLatch.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <optional>

class HostClient;
class PreviewSession;
class TerminationWatcher;

/// Follows a session on the terminal: prints its status title whenever it changes, with the
/// detail line indented below it (again when the detail changes under the same title).
class SessionFollower : public QObject {
    Q_OBJECT
public:
    enum class Mode {
        /// Runs until interrupted; failures are shown like any other title.
        Watch,
        /// Follows the user's build: ends with status 1 and the failure text on standard error
        /// as soon as the phase is failed; once the preview is open, keeps it reachable until
        /// interrupted.
        Build,
    };

    SessionFollower(PreviewSession& session, HostClient& client, TerminationWatcher& watcher,
                    Mode mode);

    /// Follows until the end described by the mode, ends the local end of a preview (never the
    /// host's), and returns the exit status.
    QCoro::Task<int> run();

private:
    void scheduleShow();
    void show();
    void previewOpened();
    void finish(int status);

    PreviewSession& m_session;
    HostClient& m_client;
    const Mode m_mode;
    bool m_showScheduled = false;
    bool m_polling = false;
    bool m_opened = false;
    std::optional<QString> m_title;
    std::optional<QString> m_detail;
    int m_status = 0;
    SignalLatch m_done;
};
