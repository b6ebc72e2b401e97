/*
 * Tests a branch name against explicit ASCII ranges, so the locale plays no part.
 */
#include "relay-service/BranchRule.h"

#include <algorithm>

namespace {
bool isBranchCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '/' || c == '-';
}
} // namespace

bool branch_rule::isValid(std::string_view name) {
    // The empty test comes first because front() needs a character.
    return !name.empty() && name.front() != '-' &&
           std::all_of(name.begin(), name.end(), isBranchCharacter);
}
