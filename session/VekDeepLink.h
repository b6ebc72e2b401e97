#pragma once

#include <QString>
#include <QUrl>

#include <optional>

/// An invitation to join a relay, as a join link carries it.
struct JoinInvitation {
    /// The relay address: http or https, with a host.
    QString relay;
    /// The invitation code, in the invitation alphabet.
    QString code;
    /// The pin of the relay's certificate; empty when the link has none.
    QString certificatePin;
    /// The name the invitation was made for, when the link gives one (display only).
    QString teammate;

    bool operator==(const JoinInvitation&) const = default;
};

/// Links the app acts on: preview links, `tessik-vek://preview?branch=NAME`, and join links,
/// `tessik-vek://join?relay=URL&code=CODE&pin=sha256:HEX` (pin optional).
namespace VekDeepLink {
/// The branch that `url` asks to build, or nothing when the link is not a preview link or
/// names no valid branch. Only the first `branch` item counts, after percent-decoding.
std::optional<QString> branch(const QUrl& from);

/// Whether `url` is meant as a join link (scheme and host), well-formed or not.
bool isJoinLink(const QUrl& url);

/// The invitation a join link carries, or nothing when any part of it is not as a relay
/// writes it: `relay` an http or https address with a host and neither user, query nor
/// fragment; `code` of the invitation alphabet in groups split by single dashes; `pin`, when
/// present, a well-formed certificate pin; `name`, when present, a short printable name. Each
/// of them at most once; other items are ignored.
std::optional<JoinInvitation> join(const QUrl& from);
} // namespace VekDeepLink
