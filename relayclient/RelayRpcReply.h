#pragma once

#include "core/HostResponse.h"

#include <QByteArray>

/// Reads the relay's one answer to a host command: an object whose `response` member is the
/// host tool's reply. Throws PlatformError with the decoder's account when it is not.
HostResponse decodeRelayRpcReply(const QByteArray& payload);
