/*
 * Turns a redemption reply into three strings, checking the JSON type at each level before reading
 * below it, so an incomplete reply gives no partly filled result.
 */
#include "relayclient/Redemption.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

std::optional<Redemption> Redemption::decode(const QByteArray& body) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    // A missing key gives an undefined value, which fails the type checks below just as a wrong
    // type does.
    const QJsonValue device = root.value(QLatin1String("device"));
    const QJsonValue member = root.value(QLatin1String("member"));
    const QJsonValue relayUrl = root.value(QLatin1String("relay_url"));
    if (!device.isObject() || !member.isObject() || !relayUrl.isString())
        return std::nullopt;
    const QJsonValue credential = device.toObject().value(QLatin1String("credential"));
    const QJsonValue displayName = member.toObject().value(QLatin1String("display_name"));
    if (!credential.isString() || !displayName.isString())
        return std::nullopt;
    // Empty strings pass here; RelayCredentials::save() later rejects an empty address or short
    // credential.
    return Redemption{credential.toString(), displayName.toString(), relayUrl.toString()};
}
