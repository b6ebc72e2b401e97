/*
 * Suspends one coroutine until a release, a time-out or a cancel. Each of these reaches wake(),
 * which queues resumeWaiter() on the latch; await_resume() then reads m_released to tell a release
 * from the other two. The Awaiter holds a plain pointer, so the latch must outlive the wait.
 */
#include "core/SignalLatch.h"

SignalLatch::SignalLatch(QObject* parent)
    : QObject(parent) {
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &SignalLatch::wake, Qt::DirectConnection);
}

SignalLatch::~SignalLatch() {
    // A waiter still suspended here is being destroyed with its frame: it must not resume.
    // A resume already posted goes with this object.
    disconnect(m_cancelConnection);
}

void SignalLatch::release() {
    if (m_released)
        return;
    // Set before the signal goes out, so a slot that calls release() again returns at once.
    m_released = true;
    Q_EMIT released();
    wake();
}

void SignalLatch::releaseWhenDestroyed(const QObject* object) {
    connect(object, &QObject::destroyed, this, &SignalLatch::release, Qt::DirectConnection);
}

SignalLatch::Awaiter SignalLatch::wait(std::chrono::milliseconds timeout,
                                       std::shared_ptr<CancelToken> cancel) {
    return Awaiter(this, timeout, std::move(cancel));
}

void SignalLatch::wake() {
    // m_waiter stays set until resumeWaiter() runs, so m_resumePosted is what turns away a second
    // cause in between.
    if (!m_waiter || m_resumePosted)
        return;
    m_resumePosted = true;
    m_timer.stop();
    disconnect(m_cancelConnection);
    QMetaObject::invokeMethod(this, &SignalLatch::resumeWaiter, Qt::QueuedConnection);
}

void SignalLatch::resumeWaiter() {
    m_resumePosted = false;
    // Emptied before resuming, so the coroutine can wait on this latch again straight away.
    const std::coroutine_handle<> waiter = std::exchange(m_waiter, {});
    if (waiter)
        waiter.resume();
}

bool SignalLatch::Awaiter::await_ready() const noexcept {
    // A zero time-out never suspends: the wait merely reports whether the latch is released.
    return m_latch->m_released || m_timeout.count() == 0 || (m_cancel && m_cancel->isCancelled());
}

void SignalLatch::Awaiter::await_suspend(std::coroutine_handle<> waiter) {
    Q_ASSERT(!m_latch->m_waiter);
    m_latch->m_waiter = waiter;
    if (m_timeout.count() > 0)
        m_latch->m_timer.start(m_timeout);
    if (m_cancel)
        m_latch->m_cancelConnection =
            QObject::connect(m_cancel.get(), &CancelToken::cancelled, m_latch, &SignalLatch::wake,
                             Qt::DirectConnection);
}
