#include "session/VekDeepLink.h"

#include "core/BranchName.h"
#include "relayclient/CertificatePin.h"

#include <QHash>
#include <QUrlQuery>

namespace {
constexpr qsizetype maximumCodeLength = 64;
constexpr qsizetype maximumNameLength = 100;

bool isLinkFor(const QUrl& url, QLatin1StringView host) {
    // An absent host (no "//") and an empty one read alike here; neither is a link's host.
    return url.isValid() && url.scheme() == QLatin1String("tessik-vek") &&
           url.host(QUrl::FullyDecoded) == host;
}

/// Symbols of the invitation alphabet (no 0, 1, I, L or O), in groups split by single dashes.
bool isInvitationCode(const QString& code) {
    static const QString alphabet = QStringLiteral("ABCDEFGHJKMNPQRSTUVWXYZ23456789");
    if (code.isEmpty() || code.size() > maximumCodeLength || code.startsWith(u'-') ||
        code.endsWith(u'-') || code.contains(QLatin1String("--")))
        return false;
    for (const QChar c : code) {
        if (c != u'-' && !alphabet.contains(c))
            return false;
    }
    return true;
}

/// An http or https address with a host, written as a relay writes one: the scheme in lower
/// case, no user, query or fragment.
bool isRelayAddress(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment())
        return false;
    return text.startsWith(QLatin1String("https://")) || text.startsWith(QLatin1String("http://"));
}

bool isDisplayName(const QString& name) {
    if (name.trimmed().isEmpty() || name.size() > maximumNameLength)
        return false;
    for (const QChar c : name) {
        if (!c.isPrint())
            return false;
    }
    return true;
}
} // namespace

namespace VekDeepLink {

std::optional<QString> branch(const QUrl& from) {
    if (!isLinkFor(from, QLatin1StringView("preview")) || !from.hasQuery())
        return std::nullopt;
    const QUrlQuery query(from);
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (name != QLatin1String("branch"))
            continue;
        // QUrlQuery reads "branch" without "=" as an empty value, which no branch name is.
        if (BranchName::isValid(value))
            return value;
        return std::nullopt;
    }
    return std::nullopt;
}

bool isJoinLink(const QUrl& url) {
    return isLinkFor(url, QLatin1StringView("join"));
}

std::optional<JoinInvitation> join(const QUrl& from) {
    if (!isJoinLink(from) || !from.hasQuery())
        return std::nullopt;
    QHash<QString, QString> items;
    for (const auto& [name, value] : QUrlQuery(from).queryItems(QUrl::FullyDecoded)) {
        const bool known = name == QLatin1String("relay") || name == QLatin1String("code") ||
                           name == QLatin1String("pin") || name == QLatin1String("name");
        if (!known)
            continue;
        // A second value of the same item makes the link mean two things.
        if (items.contains(name))
            return std::nullopt;
        items.insert(name, value);
    }
    JoinInvitation invitation{
        items.value(QStringLiteral("relay")), items.value(QStringLiteral("code")),
        items.value(QStringLiteral("pin")), items.value(QStringLiteral("name"))};
    if (!isRelayAddress(invitation.relay) || !isInvitationCode(invitation.code))
        return std::nullopt;
    if (items.contains(QStringLiteral("pin")) &&
        !CertificatePin::isWellFormed(invitation.certificatePin))
        return std::nullopt;
    if (items.contains(QStringLiteral("name")) && !isDisplayName(invitation.teammate))
        return std::nullopt;
    return invitation;
}

} // namespace VekDeepLink
