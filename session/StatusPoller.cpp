#include "session/StatusPoller.h"

#include "core/CancelToken.h"
#include "core/Launch.h"
#include "core/SignalLatch.h"

#include <QPointer>

StatusPoller::StatusPoller(std::function<QCoro::Task<>()> load, std::chrono::milliseconds interval,
                           QObject* parent)
    : QObject(parent)
    , m_load(std::move(load))
    , m_interval(interval) {}

StatusPoller::~StatusPoller() {
    // The sleeping loop wakes on a queued call, after this object is gone, and then ends.
    stop();
}

bool StatusPoller::isRunning() const {
    return m_run && !m_run->isCancelled();
}

void StatusPoller::start(std::chrono::milliseconds firstPause) {
    stop();
    m_run = CancelToken::create();
    launch(loop(m_run, firstPause), this);
}

void StatusPoller::stop() {
    if (m_run)
        m_run->cancel();
}

QCoro::Task<> StatusPoller::loop(std::shared_ptr<CancelToken> run,
                                 std::chrono::milliseconds pause) {
    QPointer<StatusPoller> self(this);
    while (!run->isCancelled()) {
        if (pause.count() > 0) {
            // Two seconds after each answer means two seconds, not what a coarse timer rounds
            // them to (anywhere from 1.9 to 2.1 s).
            SignalLatch sleep;
            sleep.setTimerType(Qt::PreciseTimer);
            co_await sleep.wait(pause, run);
            if (!self || run->isCancelled())
                co_return;
        }
        co_await m_load();
        if (!self)
            co_return;
        pause = m_interval;
    }
}
