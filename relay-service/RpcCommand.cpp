/*
 * Decides whether a device's request may go to the host tool. The first argument is looked up in a
 * fixed table of commands, then the operand count, the teammate and the branch are checked in that
 * order. The first check that fails sets the refusal and ends the decision, and a command that is
 * not in the table is refused.
 */
#include "relay-service/RpcCommand.h"

#include "relay-service/BranchRule.h"

#include <array>
#include <string_view>

namespace {
struct CommandShape {
    std::string_view name;
    std::size_t operands;
    // When set, the first operand is a teammate and must equal the device's member name exactly,
    // case included.
    bool actsForTeammate;
    std::string_view usage;
};

constexpr std::array<CommandShape, 7> kCommands{{
    {"status", 0, false, "status takes no arguments."},
    {"branches", 0, false, "branches takes no arguments."},
    {"submit", 2, true, "submit takes a teammate and a branch."},
    {"cancel", 1, true, "cancel takes a teammate."},
    {"stop", 1, true, "stop takes a teammate."},
    {"log", 1, true, "log takes a teammate."},
    {"keep", 1, true, "keep takes a teammate."},
}};
} // namespace

RpcDecision checkRpcArguments(const std::vector<std::string>& arguments,
                              const std::string& memberName) {
    RpcDecision decision;
    if (arguments.empty()) {
        decision.command = "?";
        decision.refusal = "The request names no command.";
        return decision;
    }
    for (const CommandShape& shape : kCommands) {
        if (arguments.front() != shape.name)
            continue;
        decision.command = shape.name;
        // The count includes the command itself: submit, with 2 operands, needs exactly 3
        // arguments. This comes first because the later checks read arguments[1] and arguments[2].
        if (arguments.size() != shape.operands + 1) {
            decision.refusal = shape.usage;
        } else if (shape.actsForTeammate && arguments[1] != memberName) {
            decision.refusal = "This device belongs to " + memberName + "; it cannot act for " +
                               arguments[1] + ".";
        } else if (shape.name == "submit" && !branch_rule::isValid(arguments[2])) {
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
