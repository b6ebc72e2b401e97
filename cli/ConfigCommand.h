#pragma once

#include <QCoroTask>

struct CommandContext;
struct CommandLineRequest;

/// `tessik-vek config`: lists the settings a user sets, each with the value that applies; and
/// `tessik-vek config KEY VALUE`: sets one by its rule, or says in one line why not (status 2).
QCoro::Task<int> runConfigCommand(const CommandLineRequest& request, CommandContext& context);
