#pragma once

#include <array>
#include <cstddef>
#include <string_view>

/// A command that the app gives the host tool, over ssh or through the relay: its name is the
/// first word, then the operands.
struct HostCommand {
    std::string_view name;
    /// The words the app sends after the name.
    std::size_t operands;
    /// Whether the first operand names the teammate the command acts for.
    bool forTeammate;
};

namespace host_command {
inline constexpr HostCommand status{"status", 0, false};
inline constexpr HostCommand branches{"branches", 0, false};
/// The teammate, then the branch.
inline constexpr HostCommand submit{"submit", 2, true};
inline constexpr HostCommand cancel{"cancel", 1, true};
inline constexpr HostCommand stop{"stop", 1, true};
inline constexpr HostCommand log{"log", 1, true};
inline constexpr HostCommand keep{"keep", 1, true};

/// Every command, in the order the help texts list them.
inline constexpr std::array<HostCommand, 7> all{status, branches, submit, cancel, stop, log, keep};

/// The command called `name`, or nullptr.
constexpr const HostCommand* find(std::string_view name) {
    for (const HostCommand& command : all)
        if (command.name == name)
            return &command;
    return nullptr;
}
} // namespace host_command
