#include "session/EndPreviewOnHost.h"

#include "core/Attempt.h"
#include "core/CancelToken.h"
#include "hostclient/HostClient.h"

#include <QTimer>

QCoro::Task<bool> endPreviewOnHost(QPointer<HostClient> client, bool cancelBuild,
                                   std::chrono::milliseconds grace) {
    if (!client)
        co_return true;
    // Both commands share one deadline; past it their ssh children are ended too.
    const auto deadline = CancelToken::create();
    QTimer::singleShot(grace, deadline.get(), [token = deadline.get()] { token->cancel(); });
    // Only the stop tells: it ends a queued or building job as well, and answers with success
    // when there is nothing left to stop.
    if (cancelBuild)
        co_await attempt(client->cancel(deadline));
    if (client && !deadline->isCancelled())
        co_return (co_await attempt(client->stop(deadline))).succeeded();
    if (client)
        client->closeLocalEnd();
    co_return false;
}
