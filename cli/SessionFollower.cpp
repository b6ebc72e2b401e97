#include "cli/SessionFollower.h"

#include "cli/ConsoleOutput.h"
#include "core/TerminationWatcher.h"
#include "hostclient/HostClient.h"
#include "session/PreviewSession.h"
#include "session/StatusTexts.h"

#include <QTimer>

namespace {
using namespace std::chrono_literals;

/// How long an interrupted build waits for the host to take its stop.
constexpr std::chrono::milliseconds stopBound = 2s;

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
                                 TerminationWatcher& watcher, Mode mode, OnInterrupt onInterrupt)
    : m_session(session)
    , m_client(client)
    , m_mode(mode)
    , m_onInterrupt(onInterrupt) {
    // One status load writes the job before the phase: look once both are in.
    connect(&session, &PreviewSession::phaseChanged, this, &SessionFollower::scheduleShow);
    connect(&session, &PreviewSession::myJobChanged, this, &SessionFollower::scheduleShow);
    connect(&session, &PreviewSession::previewOpened, this, &SessionFollower::previewOpened);
    // Heard before the load that brought the job goes on to open it: a job of another branch
    // is never opened here.
    connect(&session, &PreviewSession::myJobChanged, this, [this] {
        const std::optional<HostJob> job = m_session.myJob();
        if (m_mode == Mode::Build && job && job->branch != m_branch)
            m_session.setAutomaticOpen(false);
    });
    connect(&watcher, &TerminationWatcher::terminationRequested, this, [this] {
        // Interrupting a build before its preview opened is not a success.
        finish(End::Interrupted, m_mode == Mode::Build && !m_opened ? 130 : 0);
    });
    connect(&client, &HostClient::tunnelEnded, this, [this] {
        if (!m_opened)
            return;
        printLine(stderr, QStringLiteral("The private preview connection closed unexpectedly."));
        finish(End::Dropped, 1);
    });
}

QCoro::Task<int> SessionFollower::run() {
    // A watch leaves the local port to the programs that open previews.
    m_session.setAutomaticOpen(m_mode == Mode::Build);
    m_branch = m_session.branch();
    if (m_mode == Mode::Watch) {
        m_polling = true;
        m_session.refresh();
    }
    show();
    co_await m_done.wait();
    if (m_mode == Mode::Build && m_end == End::Interrupted)
        co_await endInterruptedBuild();
    m_client.closeLocalEnd();
    co_await m_client.settle();
    co_return m_status;
}

QCoro::Task<> SessionFollower::endInterruptedBuild() {
    const PreviewSession::Phase phase = m_session.phase();
    if (m_onInterrupt == OnInterrupt::Keep) {
        if (phase.is(PreviewSession::Phase::Kind::Previewing))
            printLine(stdout, QStringLiteral("The preview stays live on the build host. Stop it "
                                             "with `tessik-vek stop`."));
        else if (phase.is(PreviewSession::Phase::Kind::Queued) ||
                 phase.is(PreviewSession::Phase::Kind::Building))
            printLine(stdout, QStringLiteral("Your build goes on on the build host. Cancel it "
                                             "with `tessik-vek cancel`."));
        co_return;
    }
    // As quitting the app does: the host frees the slot, within a bound. A stop the host did
    // not take is no clean end: the slot may still be taken there.
    if (co_await m_session.end(SessionEnd::EndPreview, stopBound))
        co_return;
    printFailure(phase.is(PreviewSession::Phase::Kind::Previewing)
                     ? QStringLiteral("The build host did not take the stop: your preview may "
                                      "still be live there. Stop it with `tessik-vek stop`.")
                     : QStringLiteral("The build host did not take the stop: your build may "
                                      "still be there. Stop it with `tessik-vek stop`."));
    m_status = 1;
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
        finish(End::Failed, 1);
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
    const std::optional<HostJob> job = m_session.myJob();
    if (m_mode == Mode::Build && m_polling && job && job->branch != m_branch) {
        // A newer submission from elsewhere took the user's one job on the host.
        printFailure(QStringLiteral("Your build of %1 was replaced by a build of %2.")
                         .arg(m_branch, job->branch));
        finish(End::Replaced, 1);
        return;
    }
    if (m_mode == Mode::Build && m_polling && endedElsewhere(phase, job))
        return;
    const QString title = StatusTexts::header(phase, m_session.naming()).title;
    const std::optional<QString> detail = detailWithoutTime(job);
    const bool newTitle = title != m_title;
    if (newTitle) {
        printData(title); // a failure's text may come from the host
        m_title = title;
    }
    if (detail && (newTitle || detail != m_detail))
        printLine(stdout, QStringLiteral("  ") + *StatusTexts::activityDetail(job));
    m_detail = detail;
}

bool SessionFollower::endedElsewhere(const PreviewSession::Phase& phase,
                                     const std::optional<HostJob>& job) {
    using Kind = PreviewSession::Phase::Kind;
    if (job && job->branch == m_branch &&
        (phase.is(Kind::Queued) || phase.is(Kind::Building) || phase.is(Kind::Previewing))) {
        m_jobPhase = phase.kind();
        return false;
    }
    // The host answered without the job it had listed: `tessik-vek stop` in another terminal,
    // the app's Stop or Cancel, or the host's own end of an unused preview.
    if (!m_jobPhase || !phase.is(Kind::Ready))
        return false;
    printData(*m_jobPhase == Kind::Previewing
                  ? QStringLiteral("Your preview of %1 was stopped.").arg(m_branch)
                  : QStringLiteral("Your build of %1 was cancelled.").arg(m_branch));
    finish(End::EndedElsewhere, 0);
    return true;
}

void SessionFollower::previewOpened() {
    if (m_mode != Mode::Build || m_opened)
        return;
    show(); // the ready title first, should its turn not have come yet
    if (m_done.isReleased())
        return;
    m_opened = true;
    printOpened(m_client.localAddress(), m_session.unopenedAddress().isEmpty());
}

void SessionFollower::finish(End end, int status) {
    if (m_done.isReleased())
        return;
    m_end = end;
    m_status = status;
    m_done.release();
}
