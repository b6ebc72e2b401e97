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
    /// With build and link: an interruption leaves the preview live on the host.
    bool keep = false;
    std::optional<QString> host;
    std::optional<QString> hostCommand;
    std::optional<QString> sshPath;
    /// With connect: the pin of the relay's certificate.
    std::optional<QString> pin;
    /// With link: the answer to a join link's question, given in advance.
    bool yes = false;
    /// For UsageError: what is wrong. For Help: the help text.
    QString text;

    /// Parses the arguments after the program name.
    static CommandLineRequest parse(const QStringList& arguments);
    static QString helpText();
};
