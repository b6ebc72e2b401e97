#pragma once

#include <QCoroTask>

struct CommandContext;
struct CommandLineRequest;

/// The commands of the command line that act on the build host or the relay. Each gives the
/// exit status; a failure is thrown as the host client throws it.
namespace HostCommands {
QCoro::Task<int> status(const CommandLineRequest& request, CommandContext& context);
/// watch, build and link: a session followed until its end.
QCoro::Task<int> follow(const CommandLineRequest& request, CommandContext& context);
QCoro::Task<int> link(const CommandLineRequest& request, CommandContext& context);
QCoro::Task<int> branches(const CommandLineRequest& request, CommandContext& context);
QCoro::Task<int> submit(const CommandLineRequest& request, CommandContext& context);
QCoro::Task<int> log(const CommandLineRequest& request, CommandContext& context);
QCoro::Task<int> cancel(const CommandLineRequest& request, CommandContext& context);
QCoro::Task<int> stop(const CommandLineRequest& request, CommandContext& context);
QCoro::Task<int> open(const CommandLineRequest& request, CommandContext& context);
QCoro::Task<int> connect(const CommandLineRequest& request, CommandContext& context);
} // namespace HostCommands
