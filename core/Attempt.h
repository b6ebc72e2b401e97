#pragma once

#include <QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

/// How an awaited task ended: its value, or the failure it threw.
template <typename T> struct Attempt {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    std::optional<Value> value;
    std::exception_ptr failure;

    bool succeeded() const { return !failure; }
};

/// Awaits `task` and hands back its failure as a value instead of throwing it, so that the
/// caller can look at its own state (still alive?) before acting on either outcome.
template <typename T> QCoro::Task<Attempt<T>> attempt(QCoro::Task<T> task) {
    Attempt<T> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            result.value.emplace();
        } else {
            result.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        result.failure = std::current_exception();
    }
    co_return result;
}
