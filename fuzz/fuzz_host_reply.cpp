// The host tool's reply, as read over SSH.
#include "fuzz/FuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Borrows the fuzzer's buffer without a copy; the buffer stays valid until this call returns.
    const QByteArray document =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    QString error;
    const std::optional<HostResponse> reply = HostResponse::decode(document, &error);
    if (!reply) {
        fuzzCheck(!error.isEmpty(), "a refused reply comes without an account");
        return 0;
    }
    // checkAcceptedReply sees the re-encoded bytes, so the input's own encoding has to be checked
    // here.
    fuzzCheck(isUtf8(document), "a reply that is not UTF-8 was accepted");
    checkAcceptedReply(*reply);
    return 0;
}
