#pragma once

#include <string>
#include <vector>

/// Whether a device may have the host tool run with `arguments`: one of the tool's commands
/// with its operands, and for those of one teammate (submit, cancel, stop, log, keep) only in
/// the name of the device's own member; the branch of submit must pass the branch rule.
struct RpcDecision {
    bool allowed = false;
    /// The command, for the log ("?" when there is none).
    std::string command;
    /// Why not, in words for the user.
    std::string refusal;
};

RpcDecision checkRpcArguments(const std::vector<std::string>& arguments,
                              const std::string& memberName);
