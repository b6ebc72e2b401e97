/*
 * Decides whether a branch name may be built, first by its characters and then by asking Git. The
 * order keeps an empty name or one with a leading dash from reaching Git, where a dash could pass
 * for an option. nullopt means accepted; a returned text is the reason for refusal.
 */
#include "host-tool/BranchCheck.h"

#include "host-tool/ProcessGroup.h"

#include <algorithm>

namespace {
bool isBranchCharacter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
           u == u'.' || u == u'_' || u == u'/' || u == u'-';
}
} // namespace

bool hasBranchCharacters(const QString& branch) {
    return !branch.isEmpty() && !branch.startsWith(u'-') &&
           std::all_of(branch.begin(), branch.end(), isBranchCharacter);
}

std::optional<QString> checkBranch(const QString& branch) {
    const QString refused = QStringLiteral("“%1” is not a branch name that can be built.");
    if (!hasBranchCharacters(branch))
        return refused.arg(branch);
    const ProcessGroup::Result checked =
        ProcessGroup::run(u"git"_qs, {u"check-ref-format"_qs, u"--branch"_qs, branch}, 10000);
    // Tested before the exit code, so a Git that cannot start is not reported as a bad name.
    if (!checked.started)
        return QStringLiteral("Git cannot be run on the build host: %1").arg(checked.errorText);
    if (checked.exitCode != 0)
        return refused.arg(branch);
    return std::nullopt;
}
