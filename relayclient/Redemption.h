#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

/// What the relay answers to the redemption of an invitation code.
struct Redemption {
    QString credential;
    QString displayName;
    QString relayUrl;

    /// Reads the reply body: an object with `device.credential`, `member.display_name` and
    /// `relay_url`, all strings. Anything else gives nullopt.
    static std::optional<Redemption> decode(const QByteArray& body);
};
