#pragma once

#include <QObject>

#include <memory>

/// Lets a caller cancel a waiting operation. Shared between the caller and the operation;
/// whatever the operation awaits listens to cancelled() and ends early.
class CancelToken : public QObject {
    Q_OBJECT
public:
    static std::shared_ptr<CancelToken> create() { return std::make_shared<CancelToken>(); }

    bool isCancelled() const { return m_cancelled; }
    /// Marks the token cancelled and tells every waiter; later calls do nothing.
    void cancel();

Q_SIGNALS:
    void cancelled();

private:
    bool m_cancelled = false;
};
