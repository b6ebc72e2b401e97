#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <utility>

namespace detail {
template <typename T>
QCoro::Task<> runLaunched(QCoro::Task<T> task, QPointer<QObject> context,
                          std::function<void(std::exception_ptr)> onFailure) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && context && onFailure)
        onFailure(failure);
}
} // namespace detail

/// Runs `task` to its end without waiting for it. An exception it ends with goes to
/// `onFailure`, unless `context` is gone by then, in which case nothing more happens. A task
/// that is merely dropped would lose its exception without a trace.
template <typename T>
void launch(QCoro::Task<T> task, QObject* context,
            std::function<void(std::exception_ptr)> onFailure = {}) {
    // The returned task is dropped on purpose: its frame frees itself when it ends.
    detail::runLaunched(std::move(task), QPointer<QObject>(context), std::move(onFailure));
}

/// The user-visible text of a failure: the app's message for a VekFailure, the platform's
/// text for any other exception.
QString failureDescription(std::exception_ptr failure);
