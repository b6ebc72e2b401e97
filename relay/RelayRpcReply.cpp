#include "RelayRpcReply.h"

#include "VekError.h"

HostResponse decodeRelayRpcReply(const QByteArray& payload) {
    QString decodeError;
    std::optional<HostResponse> reply =
        HostResponse::decodeMember(payload, QStringLiteral("response"), &decodeError);
    if (!reply)
        throw PlatformError(decodeError);
    return *reply;
}
