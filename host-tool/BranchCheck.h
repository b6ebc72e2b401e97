#pragma once

#include <QString>

#include <optional>

/// Whether a branch name may be built. Returns the reason when it may not.
/// The name must pass the app's own rule (not empty, no leading "-", only ASCII letters,
/// digits and `. _ / -`) and `git check-ref-format --branch`.
std::optional<QString> checkBranch(const QString& branch);

/// The app's rule alone.
bool hasBranchCharacters(const QString& branch);
