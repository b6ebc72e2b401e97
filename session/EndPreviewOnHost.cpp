#include "EndPreviewOnHost.h"

#include "Attempt.h"
#include "CancelToken.h"
#include "HostClient.h"

#include <QTimer>

QCoro::Task<> endPreviewOnHost(QPointer<HostClient> client, bool cancelBuild,
                               std::chrono::milliseconds grace) {
    if (!client)
        co_return;
    // Both commands share one deadline; past it their ssh children are ended too.
    const auto deadline = CancelToken::create();
    QTimer::singleShot(grace, deadline.get(), [token = deadline.get()] { token->cancel(); });
    if (cancelBuild)
        co_await attempt(client->cancel(deadline));
    if (client && !deadline->isCancelled())
        co_await attempt(client->stop(deadline));
    else if (client)
        client->closeLocalEnd();
}
