#pragma once

#include "core/VekError.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

/// What a coroutine under test ended with: its value, its failure, or nothing in time.
template <typename T> struct Outcome {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    std::optional<Value> value;
    std::exception_ptr error;
    bool timedOut = false;

    bool succeeded() const { return value.has_value(); }

    /// The failure's user-visible text, or an empty string when there was none.
    QString failureText() const {
        if (!error)
            return {};
        try {
            std::rethrow_exception(error);
        } catch (const VekFailure& failure) {
            return failure.description();
        } catch (const std::exception& other) {
            return QString::fromUtf8(other.what());
        } catch (...) {
            return QStringLiteral("unknown failure");
        }
    }

    /// The VekError the coroutine failed with, if it failed with one.
    std::optional<VekError> vekError() const {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const VekError& vek) {
            return vek;
        } catch (...) {
            return std::nullopt;
        }
    }

    template <typename E> bool failedWith() const {
        if (!error)
            return false;
        try {
            std::rethrow_exception(error);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

namespace detail {
template <typename T> struct OutcomeState {
    Outcome<T> outcome;
    bool done = false;
};

template <typename T>
QCoro::Task<> captureOutcome(QCoro::Task<T> task, std::shared_ptr<OutcomeState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->outcome.value.emplace();
        } else {
            state->outcome.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->outcome.error = std::current_exception();
    }
    state->done = true;
}
} // namespace detail

/// Runs the event loop until `task` ends or the watchdog fires, and returns how it ended.
/// The tests stay synchronous, so QVERIFY and QCOMPARE work on the outcome.
template <typename T>
Outcome<T> runCoro(QCoro::Task<T> task, std::chrono::milliseconds watchdog = std::chrono::seconds(30)) {
    auto state = std::make_shared<detail::OutcomeState<T>>();
    auto runner = detail::captureOutcome<T>(std::move(task), state);
    QDeadlineTimer deadline(watchdog);
    while (!state->done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    Outcome<T> result = state->outcome;
    result.timedOut = !state->done;
    return result;
}

/// Spins the event loop until `condition` holds or `timeout` passes; returns the condition.
template <typename Condition>
bool spinUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    QDeadlineTimer deadline(timeout);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return condition();
}
