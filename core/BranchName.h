#pragma once

#include <QString>

#include <optional>

/// The rule for Git branch names that may be sent to the build host.
namespace BranchName {
/// True when `name` is not empty, does not start with "-", and has only ASCII letters and
/// digits, ".", "_", "/" and "-". Nothing is trimmed and no further Git rule applies.
bool isValid(const QString& name);
/// Why `name` is not valid, in a sentence for the user; nothing for a valid or empty name
/// (an empty field needs no telling).
std::optional<QString> problem(const QString& name);
} // namespace BranchName
