/*
 * Turns the words after the program name into a request to run, or into a usage error with the
 * text to show. One pass separates options from plain words, so options may stand before, between
 * or after the operands. The first plain word is then looked up as the command, and the operand
 * count and the options are checked against it. The first problem found ends the parsing, while
 * help and version return as soon as they are met. Nothing is run or printed here.
 */
#include "cli/CommandLineRequest.h"

#include "core/PortNumber.h"
#include "relayclient/CertificatePin.h"

#include <QHash>

namespace {
// The count is exact and leaves out the command itself and its options: connect has 2, although
// its synopsis also shows --pin.
struct CommandShape {
    int operands;
    const char* usage;
};

// Built at the first call and not changed afterwards, so the iterator that parse() takes from it
// stays valid.
const QHash<QString, CommandShape>& commands() {
    static const QHash<QString, CommandShape> table{
        {QStringLiteral("status"), {0, "status [--json]"}},
        {QStringLiteral("branches"), {0, "branches"}},
        {QStringLiteral("submit"), {1, "submit BRANCH"}},
        {QStringLiteral("cancel"), {0, "cancel"}},
        {QStringLiteral("stop"), {0, "stop"}},
        {QStringLiteral("log"), {0, "log"}},
        {QStringLiteral("open"), {1, "open PORT"}},
        {QStringLiteral("connect"), {2, "connect RELAY_URL CODE [--pin sha256:HEX]"}},
        {QStringLiteral("watch"), {0, "watch"}},
        {QStringLiteral("build"), {1, "build [--keep] BRANCH"}},
        {QStringLiteral("link"), {1, "link [--keep] URL [--yes]"}},
    };
    return table;
}

// Starts from a fresh request, so flags and values read before the problem are not passed on with
// the error.
CommandLineRequest usageError(const QString& text) {
    CommandLineRequest request;
    request.action = CommandLineRequest::Action::UsageError;
    request.text = text;
    return request;
}
} // namespace

QString CommandLineRequest::helpText() {
    return QStringLiteral(
        "Usage: tessik-vek [OPTIONS] COMMAND [ARGUMENTS]\n"
        "\n"
        "Shares the team's build host: builds previews of a branch and opens them.\n"
        "\n"
        "Commands:\n"
        "  status [--json]         the live count and the host's jobs: teammate, branch,\n"
        "                          state, queue position\n"
        "  watch                   follow the host's state and your build until Ctrl+C;\n"
        "                          opens nothing\n"
        "  build [--keep] BRANCH   build a preview of BRANCH, follow it and open it when\n"
        "                          ready; Ctrl+C closes it and stops it on the host, or\n"
        "                          with --keep leaves it live there\n"
        "  link [--keep] URL       act on a tessik-vek://preview?branch=NAME link as the\n"
        "                          app does, then follow the build like build; a\n"
        "                          tessik-vek://join link asks before it joins the relay\n"
        "  branches                list the branches the host can build\n"
        "  submit BRANCH           queue a preview build of BRANCH\n"
        "  cancel                  cancel your build\n"
        "  stop                    close your preview here and stop it on the host\n"
        "  log                     the last lines of the log of your last build\n"
        "  open PORT               reach the preview on the host's PORT at\n"
        "                          http://127.0.0.1:33200 and open it; Ctrl+C closes it\n"
        "  connect RELAY_URL CODE  join the team's relay with an invitation code\n"
        "    --pin sha256:HEX      trust the relay's certificate by this pin, as the\n"
        "                          invitation gives it (for a self-signed certificate)\n"
        "\n"
        "Options:\n"
        "  --host USER@HOST        the build host, for this run only\n"
        "  --host-command PATH     the host tool's path on the build host, for this run only\n"
        "  --ssh PATH              the SSH client to run, for this run only\n"
        "  --json                  with status: print the host's reply as JSON\n"
        "  --yes                   with link: join without asking\n"
        "  --keep                  with build and link: Ctrl+C leaves the preview live\n"
        "  -h, --help              show this help\n"
        "  -v, --version           show the version\n"
        "\n"
        "Exit status: 0 on success, 1 when the command failed, 2 for a usage error.\n");
}

// An option with a value that is given twice keeps the last value. Checks that depend on the
// command wait until all arguments are read, since "--json status" is as good as "status --json".
CommandLineRequest CommandLineRequest::parse(const QStringList& arguments) {
    CommandLineRequest request;
    QStringList words;
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        // A lone "-" counts as a plain word. After "--" everything does, which is how an operand
        // that begins with a dash can be given.
        if (optionsEnded || !argument.startsWith(u'-') || argument == u'-') {
            words << argument;
            continue;
        }
        // Only the first "--" is dropped; a second one is already past the end of the options and
        // is kept as a word.
        if (argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        // What follows is not looked at, so "--help --nonsense" shows the help, while "--nonsense
        // --help" fails at its first word. No command is needed either.
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            request.action = Action::Help;
            request.text = helpText();
            return request;
        }
        if (argument == QLatin1String("-v") || argument == QLatin1String("--version")) {
            request.action = Action::Version;
            return request;
        }
        // The flags match only as whole words. "--json=1" passes them by, is split at the equals
        // sign below and is reported as the unknown option "--json".
        if (argument == QLatin1String("--json")) {
            request.json = true;
            continue;
        }
        if (argument == QLatin1String("--yes")) {
            request.yes = true;
            continue;
        }
        if (argument == QLatin1String("--keep")) {
            request.keep = true;
            continue;
        }
        QString name = argument;
        std::optional<QString> value;
        // Splits at the first equals sign, so "--host=a=b" gives the value "a=b". "--host=" gives
        // an empty value, which still counts as given and does not take the next argument. The
        // index is -1 when there is no equals sign.
        if (const qsizetype equals = argument.indexOf(u'='); equals > 0) {
            name = argument.left(equals);
            value = argument.mid(equals + 1);
        }
        // Points at the field of the request that the option fills, so that reading the value is
        // written once for all four options.
        std::optional<QString>* target = nullptr;
        if (name == QLatin1String("--host"))
            target = &request.host;
        else if (name == QLatin1String("--host-command"))
            target = &request.hostCommand;
        else if (name == QLatin1String("--ssh"))
            target = &request.sshPath;
        else if (name == QLatin1String("--pin"))
            target = &request.pin;
        else
            return usageError(QStringLiteral("Unknown option “%1”.").arg(name));
        // The next argument is taken whatever it looks like: "--host --json" makes "--json" the
        // host. Moving the index on keeps the loop from reading the value again as a word or an
        // option.
        if (!value) {
            if (i + 1 >= arguments.size())
                return usageError(QStringLiteral("The option “%1” needs a value.").arg(name));
            value = arguments.at(++i);
        }
        *target = *value;
    }

    if (words.isEmpty())
        return usageError(QStringLiteral("Name a command."));
    // Taking the command out leaves only its operands, which the count below relies on.
    request.command = words.takeFirst();
    const auto shape = commands().constFind(request.command);
    if (shape == commands().constEnd())
        return usageError(QStringLiteral("Unknown command “%1”.").arg(request.command));
    // For example, "open" without a port answers "Usage: tessik-vek open PORT."
    if (words.size() != shape->operands)
        return usageError(QStringLiteral("Usage: tessik-vek %1.").arg(QLatin1String(shape->usage)));
    // An option that the command would ignore is refused, so that the user does not believe it had
    // an effect.
    if (request.json && request.command != QLatin1String("status"))
        return usageError(QStringLiteral("--json goes with status only."));
    if (request.pin && request.command != QLatin1String("connect"))
        return usageError(QStringLiteral("--pin goes with connect only."));
    if (request.pin && !CertificatePin::isWellFormed(*request.pin))
        return usageError(
            QStringLiteral("The pin must be “sha256:” followed by 64 lower-case hex digits."));
    if (request.yes && request.command != QLatin1String("link"))
        return usageError(QStringLiteral("--yes goes with link only."));
    if (request.keep && request.command != QLatin1String("build") &&
        request.command != QLatin1String("link"))
        return usageError(QStringLiteral("--keep goes with build and link only."));
    // The count check above guarantees that the first operand exists. The number is not kept: the
    // operand stays text and is converted again when the command runs.
    if (request.command == QLatin1String("open") && !portNumber(words.at(0)))
        return usageError(QStringLiteral("The port must be a number from 1 to 65535."));
    // The action is still Run, its default, since every other outcome has returned by now.
    request.operands = words;
    return request;
}
