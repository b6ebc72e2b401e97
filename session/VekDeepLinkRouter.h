#pragma once

#include <QPointer>
#include <QUrl>

#include <functional>

/// The one process-wide hand-off of deep links from the operating system to the session.
class VekDeepLinkRouter {
public:
    static VekDeepLinkRouter& shared();

    /// Called with each delivered link; empty until the program routes links somewhere.
    std::function<void(const QUrl&)> handler;

    /// Hands each link to `receiver.open(url)` from now on, for as long as the receiver lives;
    /// after its end links are dropped.
    template <typename Receiver> void routeTo(Receiver& receiver) {
        handler = [target = QPointer<Receiver>(&receiver)](const QUrl& url) {
            if (target)
                target->open(url);
        };
    }

    /// Hands `url` to the handler, or drops it when there is none.
    void deliver(const QUrl& url) const {
        if (handler)
            handler(url);
    }

private:
    VekDeepLinkRouter() = default;
};
