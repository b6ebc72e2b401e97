#pragma once

#include <QObject>

#include <QCoroSignal>
#include <QCoroTask>

#include <chrono>
#include <memory>

/// Deletes a QObject from the event loop: what a coroutine awaits must not be deleted inside
/// the signal emission that resumed it.
struct DeleteLater {
    void operator()(QObject* object) const {
        if (object)
            object->deleteLater();
    }
};
template <typename T> using LaterPtr = std::unique_ptr<T, DeleteLater>;

/// A one-shot gate that a coroutine can await: any number of signals may release it, the
/// first one wins, and a release that comes before the wait is not lost.
class SignalLatch : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool isReleased() const { return m_released; }

    void release() {
        if (m_released)
            return;
        m_released = true;
        Q_EMIT released();
    }

    /// Waits until released. Returns false if `timeout` passed first (negative: no limit).
    QCoro::Task<bool> wait(std::chrono::milliseconds timeout = std::chrono::milliseconds{-1}) {
        if (m_released)
            co_return true;
        const auto result = co_await qCoro(this, &SignalLatch::released, timeout);
        co_return result.has_value();
    }

Q_SIGNALS:
    void released();

private:
    bool m_released = false;
};
