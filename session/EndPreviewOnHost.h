#pragma once

#include <QPointer>

#include <QCoroTask>

#include <chrono>

class HostClient;

/// Ends the user's preview on the host as the session ends: cancels the user's build first
/// when `cancelBuild`, then stops the preview. Both commands together get at most `grace`;
/// past it their ssh children are ended, and where the stop was not sent the local end is
/// closed all the same. True when the host took the stop; false when it refused it, failed, or
/// the bound ran out first, and the preview may still be live there.
QCoro::Task<bool> endPreviewOnHost(QPointer<HostClient> client, bool cancelBuild,
                               std::chrono::milliseconds grace);
