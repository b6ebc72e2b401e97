#include "relayclient/RelayRpcReply.h"

#include "core/WireWord.h"
#include "protocol/RelayWire.h"
#include "relayclient/RelayError.h"

HostResponse decodeRelayRpcReply(const QByteArray& payload) {
    QString decodeError;
    std::optional<HostResponse> reply =
        HostResponse::decodeMember(payload, wireWord(rpc_member::response), &decodeError);
    if (!reply)
        throw RelayError(RelayError::Category::Unreadable, decodeError);
    return *reply;
}
