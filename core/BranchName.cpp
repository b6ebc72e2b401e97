/*
 * Accepts branch names by a fixed set of ASCII characters, so a valid one holds no space, quote or
 * control character; problem() asks isValid() first, so the two cannot disagree.
 */
#include "core/BranchName.h"

#include <algorithm>

namespace {
bool isBranchCharacter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
           u == u'.' || u == u'_' || u == u'/' || u == u'-';
}
} // namespace

bool BranchName::isValid(const QString& name) {
    return !name.isEmpty() && !name.startsWith(u'-') &&
           std::all_of(name.begin(), name.end(), isBranchCharacter);
}

std::optional<QString> BranchName::problem(const QString& name) {
    if (name.isEmpty() || isValid(name))
        return std::nullopt;
    // Checked before the spaces, so “-a b” is told about its “-” alone.
    if (name.startsWith(u'-'))
        return QStringLiteral("A branch name cannot start with “-”.");
    if (std::any_of(name.begin(), name.end(), [](QChar c) { return c.isSpace(); }))
        return QStringLiteral("A branch name cannot contain spaces.");
    return QStringLiteral("A branch name can have only letters, digits, “.”, “_”, “/” and “-”.");
}
