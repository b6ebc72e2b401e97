#include "cli/CommandLineRequest.h"

#include "cli/CommandTable.h"

using namespace Qt::Literals::StringLiterals;

namespace {
CommandLineRequest usageError(const QString& text) {
    CommandLineRequest request;
    request.action = CommandLineRequest::Action::UsageError;
    request.text = text;
    return request;
}

const OptionSpec* findOption(QStringView name) {
    for (const OptionSpec& option : optionTable())
        if (option.name == name)
            return &option;
    return nullptr;
}

/// Why the command's operands and options do not go together, or an empty text.
QString commandProblem(const CommandSpec& command, const CommandLineRequest& request,
                       const QStringList& operands) {
    if (operands.size() >= 32 || !(command.operandCounts & (1u << operands.size())))
        return u"Usage: tessik-vek %1."_s.arg(command.usage);
    for (const OptionSpec& option : optionTable()) {
        const bool given = option.flag ? request.*option.flag : bool(request.*option.text);
        if (!given)
            continue;
        if (option.commandOption && !(command.options & option.commandOption))
            return u"%1 goes with %2 only."_s.arg(option.name,
                                                  commandsTaking(option.commandOption));
        if (option.valueProblem)
            if (QString problem = option.valueProblem(*(request.*option.text)); !problem.isEmpty())
                return problem;
    }
    return command.operandProblem ? command.operandProblem(operands) : QString();
}

/// Reads the options into `request` and the other words into `words`. Gives the request to
/// answer at once instead: a usage error, or a request for help or the version.
std::optional<CommandLineRequest> readArguments(const QStringList& arguments,
                                                CommandLineRequest& request, QStringList& words) {
    using Action = CommandLineRequest::Action;
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (optionsEnded || !argument.startsWith(u'-') || argument == u'-') {
            words << argument;
            continue;
        }
        if (argument == "--"_L1) {
            optionsEnded = true;
            continue;
        }
        const bool help = argument == "-h"_L1 || argument == "--help"_L1;
        if (help || argument == "-v"_L1 || argument == "--version"_L1) {
            CommandLineRequest answer;
            answer.action = help ? Action::Help : Action::Version;
            return answer;
        }
        QString name = argument;
        std::optional<QString> value;
        if (const qsizetype equals = argument.indexOf(u'='); equals > 0) {
            name = argument.left(equals);
            value = argument.mid(equals + 1);
        }
        const OptionSpec* option = findOption(name);
        std::optional<QString>* target = option && option->text      ? &(request.*option->text)
                                         : name == "--completion"_L1 ? &request.completionShell
                                                                     : nullptr;
        if (option && option->flag && !value) {
            request.*option->flag = true;
            continue;
        }
        if (!target)
            return usageError(u"Unknown option “%1”."_s.arg(name));
        if (!value) {
            if (i + 1 >= arguments.size())
                return usageError(u"The option “%1” needs a value."_s.arg(name));
            value = arguments.at(++i);
        }
        *target = *value;
    }
    return std::nullopt;
}
} // namespace

CommandLineRequest CommandLineRequest::parse(const QStringList& arguments) {
    CommandLineRequest request;
    QStringList words;
    if (std::optional<CommandLineRequest> answer = readArguments(arguments, request, words))
        return *answer;
    if (request.completionShell) {
        if (*request.completionShell != "bash"_L1)
            return usageError(u"Completion is made for bash only."_s);
        request.action = Action::Completion;
        return request;
    }
    if (words.isEmpty())
        return usageError(u"Name a command."_s);
    request.command = words.takeFirst();
    const CommandSpec* command = findCommand(request.command);
    if (!command)
        return usageError(u"Unknown command “%1”."_s.arg(request.command));
    if (const QString problem = commandProblem(*command, request, words); !problem.isEmpty())
        return usageError(problem);
    request.operands = words;
    return request;
}
