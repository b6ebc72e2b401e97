#pragma once

#include <QObject>

#include <memory>

/// Lets a caller cancel a waiting operation. Shared between the caller and the operation;
/// whatever the operation awaits listens to cancelled() and ends early.
class CancelToken : public QObject {
    Q_OBJECT
public:
    static std::shared_ptr<CancelToken> create() { return std::make_shared<CancelToken>(); }

    /// A token that is cancelled as soon as `first` or `second` is (either may be null).
    /// It is cancelled already when one of them is.
    static std::shared_ptr<CancelToken> either(const std::shared_ptr<CancelToken>& first,
                                               const std::shared_ptr<CancelToken>& second);

    /// A token that is cancelled when `owner` is destroyed. While `owner`'s destroyed() is
    /// emitted, a QPointer to it already reads null, so whatever this token wakes sees that
    /// its object is gone.
    static std::shared_ptr<CancelToken> endingWith(QObject* owner);

    bool isCancelled() const { return m_cancelled; }
    /// Marks the token cancelled and tells every waiter; later calls do nothing.
    void cancel();

Q_SIGNALS:
    void cancelled();

private:
    bool m_cancelled = false;
};
