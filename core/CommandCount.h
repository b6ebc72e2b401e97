#pragma once

#include "core/Attempt.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

/// Counts the host commands of a session that are under way, so that its end can wait until
/// none is left.
class CommandCount : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    int underway() const { return m_underway; }

    /// Awaits one host command (or redemption) and counts it while it is under way.
    template <typename T> QCoro::Task<Attempt<T>> track(QCoro::Task<T> task) {
        QPointer<CommandCount> self(this);
        ++m_underway;
        Attempt<T> outcome = co_await attempt(std::move(task));
        if (self && --m_underway == 0)
            Q_EMIT settled();
        co_return outcome;
    }

Q_SIGNALS:
    /// No command is under way any more.
    void settled();

private:
    int m_underway = 0;
};
