#include "relayclient/Redemption.h"

#include "core/WireWord.h"
#include "protocol/RelayWire.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

std::optional<Redemption> Redemption::decode(const QByteArray& body) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    const QJsonValue device = root.value(wireWord(redeem_member::device));
    const QJsonValue member = root.value(wireWord(redeem_member::member));
    const QJsonValue relayUrl = root.value(wireWord(redeem_member::relayUrl));
    if (!device.isObject() || !member.isObject() || !relayUrl.isString())
        return std::nullopt;
    const QJsonValue credential = device.toObject().value(wireWord(redeem_member::credential));
    const QJsonValue displayName = member.toObject().value(wireWord(redeem_member::displayName));
    if (!credential.isString() || !displayName.isString())
        return std::nullopt;
    return Redemption{credential.toString(), displayName.toString(), relayUrl.toString()};
}
