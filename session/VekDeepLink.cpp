#include "VekDeepLink.h"

#include "BranchName.h"

#include <QUrlQuery>

namespace VekDeepLink {

std::optional<QString> branch(const QUrl& from) {
    if (!from.isValid() || from.scheme() != QLatin1String("tessik-vek"))
        return std::nullopt;
    // An absent host (no "//") and an empty one read alike here; neither is "preview".
    if (from.host(QUrl::FullyDecoded) != QLatin1String("preview"))
        return std::nullopt;
    if (!from.hasQuery())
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

} // namespace VekDeepLink
