#include "SessionFollower.h"

#include "ConsoleOutput.h"
#include "HostClient.h"
#include "PreviewSession.h"
#include "StatusTexts.h"
#include "TerminationWatcher.h"

#include <QTimer>

namespace {
/// The detail line without its running time and estimate, which change as the job goes on.
std::optional<QString> detailWithoutTime(std::optional<HostJob> job) {
    if (job) {
        job->started.reset();
        job->estimatedSeconds.reset();
    }
    return StatusTexts::activityDetail(job);
}
} // namespace

SessionFollower::SessionFollower(PreviewSession& session, HostClient& client,
                                 TerminationWatcher& watcher, Mode mode)
    : m_session(session)
    , m_client(client)
    , m_mode(mode) {
    // One status load writes the job before the phase: look once both are in.
    connect(&session, &PreviewSession::phaseChanged, this, &SessionFollower::scheduleShow);
    connect(&session, &PreviewSession::myJobChanged, this, &SessionFollower::scheduleShow);
    connect(&session, &PreviewSession::previewOpened, this, &SessionFollower::previewOpened);
    connect(&watcher, &TerminationWatcher::terminationRequested, this, [this] {
        // Interrupting a build before its preview opened is not a success.
        finish(m_mode == Mode::Build && !m_opened ? 130 : 0);
    });
    connect(&client, &HostClient::tunnelEnded, this, [this] {
        if (!m_opened)
            return;
        printLine(stderr, QStringLiteral("The private preview connection closed unexpectedly."));
        finish(1);
    });
}

QCoro::Task<int> SessionFollower::run() {
    if (m_mode == Mode::Watch) {
        m_polling = true;
        m_session.refresh();
    }
    show();
    co_await m_done.wait();
    m_client.closeLocalEnd();
    co_await m_client.settle();
    co_return m_status;
}

void SessionFollower::scheduleShow() {
    if (m_showScheduled)
        return;
    m_showScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_showScheduled = false;
        show();
    });
}

void SessionFollower::show() {
    if (m_done.isReleased())
        return;
    const PreviewSession::Phase phase = m_session.phase();
    if (m_mode == Mode::Build && phase.is(PreviewSession::Phase::Kind::Failed)) {
        printFailure(phase.failureText());
        finish(1);
        return;
    }
    // A build is polled once the status load after its submission is in: an earlier load
    // could show an earlier job of the user's, and one that overlaps it could land last.
    const bool submitted = !phase.is(PreviewSession::Phase::Kind::Checking) &&
                           !(phase.is(PreviewSession::Phase::Kind::Queued) && !m_session.myJob());
    if (!m_polling && submitted) {
        m_polling = true;
        m_session.refresh();
    }
    const QString title = StatusTexts::header(phase, m_session.naming()).title;
    const std::optional<QString> detail = detailWithoutTime(m_session.myJob());
    const bool newTitle = title != m_title;
    if (newTitle) {
        printData(title); // a failure's text may come from the host
        m_title = title;
    }
    if (detail && (newTitle || detail != m_detail))
        printLine(stdout, QStringLiteral("  ") + *StatusTexts::activityDetail(m_session.myJob()));
    m_detail = detail;
}

void SessionFollower::previewOpened() {
    if (m_mode != Mode::Build || m_opened)
        return;
    show(); // the ready title first, should its turn not have come yet
    if (m_done.isReleased())
        return;
    m_opened = true;
    printLine(stdout, QStringLiteral("Preview open at %1. Press Ctrl+C to close it.")
                          .arg(m_client.localAddress().toString()));
}

void SessionFollower::finish(int status) {
    if (m_done.isReleased())
        return;
    m_status = status;
    m_done.release();
}
