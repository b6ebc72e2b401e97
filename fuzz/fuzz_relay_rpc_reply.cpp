// The relay's answer to a host command.
#include "core/VekError.h"
#include "fuzz/FuzzChecks.h"
#include "relayclient/RelayRpcReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray payload =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    HostResponse reply;
    // A refusal has to arrive as a PlatformError with a description; an exception of an unrelated
    // type leaves the function and ends the run as a finding.
    try {
        reply = decodeRelayRpcReply(payload);
    } catch (const PlatformError& error) {
        fuzzCheck(!error.description().isEmpty(), "a refused answer comes without an account");
        return 0;
    }
    fuzzCheck(isUtf8(payload), "an answer that is not UTF-8 was accepted");
    checkAcceptedReply(reply);
    // The reply is put back under `response`, so the wrapper's decoding is exercised as well as
    // the reply's own.
    const HostResponse again = decodeRelayRpcReply("{\"response\":" + reply.toCompactJson() + '}');
    fuzzCheck(again == reply, "a re-wrapped answer decodes to another reply");
    return 0;
}
