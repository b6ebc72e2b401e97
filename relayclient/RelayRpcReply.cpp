/*
 * Decodes the relay's answer to a host command, turning a decoding failure into an Unreadable
 * error with the decoder's message.
 */
#include "relayclient/RelayRpcReply.h"

#include "relayclient/RelayError.h"

HostResponse decodeRelayRpcReply(const QByteArray& payload) {
    QString decodeError;
    std::optional<HostResponse> reply =
        HostResponse::decodeMember(payload, QStringLiteral("response"), &decodeError);
    if (!reply)
        throw RelayError(RelayError::Category::Unreadable, decodeError);
    return *reply;
}
