#pragma once

#include <string_view>

/// The rule for Git branch names that may be passed to the build host.
namespace branch_rule {
/// True when `name` is not empty, does not start with "-", and has only ASCII letters and
/// digits, ".", "_", "/" and "-". The host tool applies Git's own rule after this one.
bool isValid(std::string_view name);
} // namespace branch_rule
