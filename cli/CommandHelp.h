#pragma once

#include <QString>

/// The texts made from the command and option tables, so that --help, the man page (made from
/// --help) and the completion name the same commands.
namespace CommandHelp {
/// What --help prints.
QString helpText();
/// The bash completion of tessik-vek: its commands and options, the host's branches where a
/// command takes a branch (asked of `tessik-vek branches`), and the keys of config.
QString bashCompletion();
} // namespace CommandHelp
