#pragma once

#include <QUrl>

#include <QCoroTask>

#include <concepts>
#include <functional>
#include <utility>

/// Asks the system to show an address in the user's default browser. Its task says whether the
/// system did; an opener given as a plain function that returns nothing counts as having done
/// it.
class UrlOpener {
public:
    using Open = std::function<QCoro::Task<bool>(QUrl)>;

    UrlOpener(Open open)
        : m_open(std::move(open)) {}
    template <typename F>
    requires std::invocable<F, const QUrl&> && std::is_void_v<std::invoke_result_t<F, const QUrl&>>
    UrlOpener(F open)
        : m_open([open = std::function<void(const QUrl&)>(std::move(open))](QUrl url) {
            return shown(open, std::move(url));
        }) {}

    QCoro::Task<bool> operator()(QUrl url) const { return m_open(std::move(url)); }

private:
    static QCoro::Task<bool> shown(std::function<void(const QUrl&)> open, QUrl url) {
        open(url);
        co_return true;
    }

    Open m_open;
};
