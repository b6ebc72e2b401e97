#pragma once

#include <QString>
#include <QStringList>

#include <optional>

/// What the user asked for on the command line.
struct CommandLineRequest {
    enum class Action { Run, Help, Version, UsageError };

    Action action = Action::Run;
    /// The subcommand (status, branches, submit, cancel, stop, open, connect).
    QString command;
    /// Its operands, in order.
    QStringList operands;
    bool json = false;
    std::optional<QString> host;
    std::optional<QString> hostCommand;
    std::optional<QString> sshPath;
    /// For UsageError: what is wrong. For Help: the help text.
    QString text;

    /// Parses the arguments after the program name.
    static CommandLineRequest parse(const QStringList& arguments);
    static QString helpText();
};
