/*
 * Turns downloaded bytes into an UpdateFeed, or nothing if any check fails; parse() holds the
 * download page to the rule in isAllowedAddress().
 */
#include "app/UpdateFeed.h"

#include <QJsonDocument>
#include <QJsonObject>

std::optional<UpdateFeed> UpdateFeed::parse(const QByteArray& document) {
    if (document.size() > maximumSize)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(document, &error);
    if (error.error != QJsonParseError::NoError || !json.isObject())
        return std::nullopt;
    const QJsonObject object = json.object();
    const QString versionText = object.value(QLatin1String("version")).toString().trimmed();
    qsizetype suffix = 0;
    const QVersionNumber version = QVersionNumber::fromString(versionText, &suffix);
    // The whole text must be a version: "1.4.0-beta" stops at 5 of 10 characters and is refused.
    if (version.isNull() || suffix != versionText.size())
        return std::nullopt;
    // A missing or non-string url becomes an empty address, which fails for want of a host.
    const QUrl page(object.value(QLatin1String("url")).toString().trimmed(), QUrl::StrictMode);
    if (!isAllowedAddress(page))
        return std::nullopt;
    return UpdateFeed{version, page};
}

bool UpdateFeed::isAllowedAddress(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    // The host must match exactly, so "localhost" over http is refused.
    return url.scheme() == QLatin1String("http") && url.host() == QLatin1String("127.0.0.1");
}
