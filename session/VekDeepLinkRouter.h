#pragma once

#include <QUrl>

#include <functional>

/// The one process-wide hand-off of deep links from the operating system to the session.
class VekDeepLinkRouter {
public:
    static VekDeepLinkRouter& shared();

    /// Called with each delivered link; empty until a session installs it.
    std::function<void(const QUrl&)> handler;

    /// Hands `url` to the handler, or drops it when there is none.
    void deliver(const QUrl& url) const {
        if (handler)
            handler(url);
    }

private:
    VekDeepLinkRouter() = default;
};
