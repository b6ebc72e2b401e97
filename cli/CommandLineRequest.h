#pragma once

#include <QString>
#include <QStringList>

#include <optional>

/// What the user asked for on the command line.
struct CommandLineRequest {
    /// Completion: print the shell's completion script (a hidden option of the build).
    enum class Action { Run, Help, Version, UsageError, Completion };

    Action action = Action::Run;
    /// The command, one of commandTable().
    QString command;
    /// Its operands, in order.
    QStringList operands;
    bool json = false;
    /// With build and link: an interruption leaves the preview live on the host.
    bool keep = false;
    std::optional<QString> host;
    std::optional<QString> hostCommand;
    std::optional<QString> sshPath;
    /// With connect: the pin of the relay's certificate.
    std::optional<QString> pin;
    /// With link: the answer to a join link's question, given in advance.
    bool yes = false;
    /// With --completion: the shell whose completion is asked for.
    std::optional<QString> completionShell;
    /// For UsageError: what is wrong.
    QString text;

    /// Parses the arguments after the program name, by the command and option tables.
    static CommandLineRequest parse(const QStringList& arguments);
};
