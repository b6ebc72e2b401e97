#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVersionNumber>

#include <optional>

/// The update feed: a small JSON document naming the latest version and its download page,
/// `{"version": "1.4.0", "url": "https://example.org/tessik-vek/download"}`.
struct UpdateFeed {
    QVersionNumber version;
    QUrl downloadPage;

    bool operator==(const UpdateFeed&) const = default;

    /// The most bytes a feed may take.
    static constexpr qsizetype maximumSize = 64 * 1024;

    /// The feed in `document`, or nullopt when it is not a feed: not a JSON object, no usable
    /// version, or a download page that is not a safe web address.
    static std::optional<UpdateFeed> parse(const QByteArray& document);

    /// Whether the app may fetch from or send the user to `url`: https, or http on the
    /// loopback address 127.0.0.1.
    static bool isAllowedAddress(const QUrl& url);
};
