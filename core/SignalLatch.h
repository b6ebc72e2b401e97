#pragma once

#include "core/CancelToken.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>

/// A one-shot gate that a coroutine can await: any number of signals may release it, the
/// first one wins, and a release that comes before the wait is not lost.
///
/// What ends the wait (a release, the latch's own timer, the cancel token) is heard through
/// direct connections; the first of them stops the others and posts one resume to the latch
/// itself. So a time-out and a release that land in the same pass of the event loop resume the
/// waiter exactly once, a latch that is destroyed takes its pending resume with it, and the
/// waiter never resumes inside another object's signal emission or destructor (where the
/// frame it ends could destroy the emitter under its feet). One coroutine waits at a time.
class SignalLatch : public QObject {
    Q_OBJECT
public:
    explicit SignalLatch(QObject* parent = nullptr);
    ~SignalLatch() override;

    bool isReleased() const { return m_released; }

    /// The kind of timer behind a wait's time-out: coarse by default, which may end a wait up
    /// to 5 % early or late. A wait that is a schedule (a pause between polls) is precise.
    void setTimerType(Qt::TimerType type) { m_timer.setTimerType(type); }

    /// Opens the gate and resumes the waiter, if there is one.
    void release();

    /// Releases the latch when `object` is destroyed, so a wait on one of its signals ends
    /// when it goes away instead of never.
    void releaseWhenDestroyed(const QObject* object);

    class Awaiter {
    public:
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> waiter);
        /// True when released; false when the time-out passed or the token was cancelled
        /// first.
        bool await_resume() const noexcept { return m_latch->m_released; }

    private:
        friend class SignalLatch;
        Awaiter(SignalLatch* latch, std::chrono::milliseconds timeout,
                std::shared_ptr<CancelToken> cancel)
            : m_latch(latch)
            , m_timeout(timeout)
            , m_cancel(std::move(cancel)) {}

        SignalLatch* m_latch;
        std::chrono::milliseconds m_timeout;
        std::shared_ptr<CancelToken> m_cancel;
    };

    /// Waits until released, at most `timeout` (negative: no limit), and not past a cancel of
    /// `cancel`. A token that is already cancelled ends the wait before it begins.
    Awaiter wait(std::chrono::milliseconds timeout = std::chrono::milliseconds{-1},
                 std::shared_ptr<CancelToken> cancel = {});

Q_SIGNALS:
    void released();

private:
    /// Ends the wait: stops the timer, drops the token and posts the resume, once.
    void wake();
    /// Resumes the waiter; nothing of the latch may be touched afterwards, since the waiter
    /// may destroy it.
    void resumeWaiter();

    bool m_released = false;
    bool m_resumePosted = false;
    QTimer m_timer;
    std::coroutine_handle<> m_waiter;
    QMetaObject::Connection m_cancelConnection;
};
