// Deep links that start a preview build.
#include "core/BranchName.h"
#include "fuzz/FuzzChecks.h"
#include "session/VekDeepLink.h"

#include <QUrlQuery>

// Input that yields no branch is not a finding; otherwise the branch must be valid, well-formed
// and survive a trip through a new link.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<QString> branch = VekDeepLink::branch(QUrl(text));
    if (!branch)
        return 0;
    fuzzCheck(BranchName::isValid(*branch), "a link gave a branch that is not valid");
    fuzzCheck(isWellFormed(*branch), "a link gave a branch with a lone surrogate");
    // The branch, written into a fresh link, reads back the same.
    QUrl link(QStringLiteral("tessik-vek://preview"));
    QUrlQuery query;
    // addQueryItem takes encoded text, so the branch is encoded first: `feature/x` goes in as
    // `feature%2Fx`, and a `%` in a branch would stand for itself.
    query.addQueryItem(QStringLiteral("branch"),
                       QString::fromLatin1(QUrl::toPercentEncoding(*branch)));
    link.setQuery(query);
    const std::optional<QString> again = VekDeepLink::branch(link);
    fuzzCheck(again == branch, "a link built from a branch reads back as another branch");
    return 0;
}
