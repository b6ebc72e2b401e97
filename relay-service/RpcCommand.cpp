#include "relay-service/RpcCommand.h"

#include "protocol/HostCommand.h"
#include "relay-service/BranchRule.h"

#include <array>
#include <string_view>

namespace {
/// A command the relay passes on, with what it says to a device that gives it other operands.
struct RelayedCommand {
    HostCommand shape;
    std::string_view usage;
};

constexpr std::array<RelayedCommand, 7> kCommands{{
    {host_command::status, "status takes no arguments."},
    {host_command::branches, "branches takes no arguments."},
    {host_command::submit, "submit takes a teammate and a branch."},
    {host_command::cancel, "cancel takes a teammate."},
    {host_command::stop, "stop takes a teammate."},
    {host_command::log, "log takes a teammate."},
    {host_command::keep, "keep takes a teammate."},
}};
static_assert(kCommands.size() == host_command::all.size(), "every host command is relayed");
} // namespace

RpcDecision checkRpcArguments(const std::vector<std::string>& arguments,
                              const std::string& memberName) {
    RpcDecision decision;
    if (arguments.empty()) {
        decision.command = "?";
        decision.refusal = "The request names no command.";
        return decision;
    }
    for (const auto& [shape, usage] : kCommands) {
        if (arguments.front() != shape.name)
            continue;
        decision.command = shape.name;
        if (arguments.size() != shape.operands + 1) {
            decision.refusal = usage;
        } else if (shape.forTeammate && arguments[1] != memberName) {
            decision.refusal = "This device belongs to " + memberName + "; it cannot act for " +
                               arguments[1] + ".";
        } else if (shape.name == host_command::submit.name && !branch_rule::isValid(arguments[2])) {
            decision.refusal = "Enter a valid Git branch.";
        } else {
            decision.allowed = true;
        }
        return decision;
    }
    decision.command = "?";
    decision.refusal =
        "The relay passes only status, branches, submit, cancel, stop, log and keep.";
    return decision;
}
