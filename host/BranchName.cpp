/*
 * Checks a name against an ASCII allow-list; emptiness needs its own test, because std::all_of is
 * true for an empty range.
 */
#include "BranchName.h"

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
