#pragma once

#include "session/StatusTexts.h"

#include <QLatin1StringView>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <span>

class CancelToken;
class HostClient;
class RelayCredentials;
class TerminationWatcher;
class VekSettings;
struct CommandLineRequest;

/// What a command works with while it runs.
struct CommandContext {
    HostClient& client;
    RelayCredentials& credentials;
    VekSettings& settings;
    TerminationWatcher& watcher;
    /// Cancelled by SIGINT or SIGTERM.
    std::shared_ptr<CancelToken> cancel;
    StatusTexts::Naming naming;
};

/// The options that go with some commands only, as bits of CommandSpec::options.
namespace CommandOption {
inline constexpr unsigned json = 1;
inline constexpr unsigned keep = 2;
inline constexpr unsigned yes = 4;
inline constexpr unsigned pin = 8;
} // namespace CommandOption

/// What a command's first operand is, for the completion.
enum class OperandKind { Other, Branch, SettingKey };

/// One command of the command line: how it is read, run, described and completed.
struct CommandSpec {
    QLatin1StringView name;
    /// The numbers of operands it takes: bit n is set when it takes n.
    unsigned operandCounts;
    /// Its synopsis after the program's name, for usage errors, --help and the man page.
    QLatin1StringView usage;
    /// What it does, for --help: lower case, without a full stop.
    QLatin1StringView help;
    /// The bits of CommandOption that it takes.
    unsigned options = 0;
    OperandKind operands = OperandKind::Other;
    /// Why its operands cannot be taken (a usage error), or an empty text; null if any will do.
    QString (*operandProblem)(const QStringList& operands) = nullptr;
    /// Runs it and gives the exit status; a failure is thrown.
    QCoro::Task<int> (*run)(const CommandLineRequest& request, CommandContext& context) = nullptr;
};

/// One option of the command line: how it is read, described and completed.
struct OptionSpec {
    QLatin1StringView name;
    /// The one-letter form, or empty.
    QLatin1StringView shortName;
    /// What its value stands for, as --help writes it; empty for an option without a value.
    QLatin1StringView value;
    QLatin1StringView help;
    /// The CommandOption bit of an option that goes with some commands only; 0 for one that
    /// goes with every command.
    unsigned commandOption = 0;
    /// Whether its value names a file on this computer, for the completion.
    bool fileValue = false;
    /// Where the request keeps it: a flag, or a value.
    bool CommandLineRequest::*flag = nullptr;
    std::optional<QString> CommandLineRequest::*text = nullptr;
    /// Why its value cannot be taken (a usage error), or an empty text; null if any will do.
    QString (*valueProblem)(const QString& value) = nullptr;
};

/// Every command, in the order --help lists them.
std::span<const CommandSpec> commandTable();
/// The command named `name`, or null.
const CommandSpec* findCommand(QStringView name);
/// Every option but --help and --version, in the order --help lists them.
std::span<const OptionSpec> optionTable();
/// The commands that take the CommandOption `option`, in words: "build and link".
QString commandsTaking(unsigned option);
