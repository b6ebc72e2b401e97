/*
 * Delivers a cancellation at most once per token, and builds tokens that follow other tokens or an
 * object's lifetime through signal connections.
 */
#include "core/CancelToken.h"

void CancelToken::cancel() {
    if (m_cancelled)
        return;
    // Set before the signal, so a slot that calls cancel() again returns at once.
    m_cancelled = true;
    Q_EMIT cancelled();
}

std::shared_ptr<CancelToken> CancelToken::either(const std::shared_ptr<CancelToken>& first,
                                                 const std::shared_ptr<CancelToken>& second) {
    auto token = create();
    for (const auto& source : {first, second}) {
        if (!source)
            continue;
        // A source already cancelled never emits again, so its state is copied instead.
        if (source->isCancelled())
            token->m_cancelled = true;
        else
            connect(source.get(), &CancelToken::cancelled, token.get(), &CancelToken::cancel,
                    Qt::DirectConnection);
    }
    return token;
}

std::shared_ptr<CancelToken> CancelToken::endingWith(QObject* owner) {
    auto token = create();
    // The connection holds the token, so it outlives the owner's members.
    connect(owner, &QObject::destroyed, [token] { token->cancel(); });
    return token;
}
