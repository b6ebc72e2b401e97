#include "RelayRpcReply.h"

#include "JsonValue.h"
#include "VekError.h"

HostResponse decodeRelayRpcReply(const QByteArray& payload) {
    QString decodeError;
    const std::optional<JsonValue> envelope = JsonValue::parse(payload, &decodeError);
    if (!envelope)
        throw PlatformError(decodeError);
    if (!envelope->isObject())
        throw PlatformError(
            QStringLiteral("The data couldn’t be read because it isn’t in the correct format."));
    const JsonValue* response = envelope->member(QStringLiteral("response"));
    if (!response || response->isNull())
        throw PlatformError(QStringLiteral("The data couldn’t be read because it is missing."));
    std::optional<HostResponse> reply = HostResponse::fromJson(*response, &decodeError);
    if (!reply)
        throw PlatformError(decodeError);
    return *reply;
}
