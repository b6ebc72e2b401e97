// The relay's answer to the redemption of an invitation code.
#include "fuzz/FuzzChecks.h"
#include "relayclient/Redemption.h"

#include <QJsonDocument>
#include <QJsonObject>

// A refused body is no finding. An accepted one is rebuilt from its three decoded fields alone, so
// whatever else the body held plays no part in the second reading.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<Redemption> redemption = Redemption::decode(body);
    if (!redemption)
        return 0;
    // What is accepted survives being written out and read again unchanged.
    const QJsonObject again{{QStringLiteral("relay_url"), redemption->relayUrl},
                            {QStringLiteral("device"),
                             QJsonObject{{QStringLiteral("credential"), redemption->credential}}},
                            {QStringLiteral("member"), QJsonObject{{QStringLiteral("display_name"),
                                                                    redemption->displayName}}}};
    const std::optional<Redemption> reread =
        Redemption::decode(QJsonDocument(again).toJson(QJsonDocument::Compact));
    // fuzzCheck ends the run on failure, so `reread` can be dereferenced below.
    fuzzCheck(reread.has_value(), "a re-encoded redemption does not decode");
    // The fields are compared one by one; a field added to Redemption has to be added to the
    // document above and to this check to be covered.
    fuzzCheck(reread->credential == redemption->credential &&
                  reread->displayName == redemption->displayName &&
                  reread->relayUrl == redemption->relayUrl,
              "a re-encoded redemption decodes to another one");
    return 0;
}
