#pragma once

#include <QString>

/// The rule for Git branch names that may be sent to the build host.
namespace BranchName {
/// True when `name` is not empty, does not start with "-", and has only ASCII letters and
/// digits, ".", "_", "/" and "-". Nothing is trimmed and no further Git rule applies.
bool isValid(const QString& name);
} // namespace BranchName
