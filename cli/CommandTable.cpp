/*
 * Holds the commands and the options as two constant tables, with the lookups over them. A
 * command's row joins its texts to its operand counts and the function that runs it; an option's
 * row points at the member of CommandLineRequest that receives it. Bits tie the two together: an
 * option carries one bit, and a command's mask holds the bits of those it takes. The order of the
 * rows is the order in which the help lists them.
 */
#include "cli/CommandTable.h"

#include "cli/CommandLineRequest.h"
#include "cli/ConfigCommand.h"
#include "cli/HostCommands.h"
#include "core/PortNumber.h"
#include "relayclient/CertificatePin.h"

#include <array>

namespace {
// Reads the first operand without looking at the count, so the count must be checked before this
// is called.
QString portProblem(const QStringList& operands) {
    return portNumber(operands.at(0))
               ? QString()
               : QStringLiteral("The port must be a number from 1 to 65535.");
}

// An empty text means that the pin is accepted; this judges its form only.
QString pinProblem(const QString& pin) {
    return CertificatePin::isWellFormed(pin)
               ? QString()
               : QStringLiteral("The pin must be “sha256:” followed by 64 lower-case hex digits.");
}

// Masks, not numbers, so that a command can take several counts: none | two is 1 | 4 = 5, which
// holds the bits for zero and two operands but not the bit for one (2).
constexpr unsigned none = 1u << 0;
constexpr unsigned one = 1u << 1;
constexpr unsigned two = 1u << 2;

using namespace Qt::Literals::StringLiterals;
using Kind = OperandKind;
namespace Option = CommandOption;
namespace Host = HostCommands;

// Values go by position, so a new member of CommandSpec must match its place in each row. The size
// is written out: with too few rows the rest would be blank, with a null run. Watch and build
// share Host::follow, which tells them apart by the command's name.
const std::array<CommandSpec, 12> kCommands{{
    {"status"_L1, none, "status [--json]"_L1,
     "the live count and the host's jobs: teammate, branch, state, queue position"_L1, Option::json,
     Kind::Other, nullptr, Host::status},
    {"watch"_L1, none, "watch"_L1,
     "follow the host's state and your build until Ctrl+C; opens nothing"_L1, 0, Kind::Other,
     nullptr, Host::follow},
    {"build"_L1, one, "build [--keep] BRANCH"_L1,
     "build a preview of BRANCH, follow it and open it when ready; Ctrl+C closes it and stops "
     "it on the host, or with --keep leaves it live there"_L1,
     Option::keep, Kind::Branch, nullptr, Host::follow},
    {"link"_L1, one, "link [--keep] URL [--yes]"_L1,
     "act on a tessik-vek://preview?branch=NAME link as the app does, then follow the build "
     "like build; a tessik-vek://join link asks before it joins the relay"_L1,
     Option::keep | Option::yes, Kind::Other, nullptr, Host::link},
    {"branches"_L1, none, "branches"_L1, "list the branches the host can build"_L1, 0, Kind::Other,
     nullptr, Host::branches},
    {"submit"_L1, one, "submit BRANCH"_L1, "queue a preview build of BRANCH"_L1, 0, Kind::Branch,
     nullptr, Host::submit},
    {"cancel"_L1, none, "cancel"_L1, "cancel your build"_L1, 0, Kind::Other, nullptr, Host::cancel},
    {"stop"_L1, none, "stop"_L1, "close your preview here and stop it on the host"_L1, 0,
     Kind::Other, nullptr, Host::stop},
    {"log"_L1, none, "log"_L1, "the last lines of the log of your last build"_L1, 0, Kind::Other,
     nullptr, Host::log},
    {"open"_L1, one, "open PORT"_L1,
     "reach the preview on the host's PORT at http://127.0.0.1:33200 and open it; Ctrl+C "
     "closes it"_L1,
     0, Kind::Other, portProblem, Host::open},
    {"connect"_L1, two, "connect RELAY_URL CODE [--pin sha256:HEX]"_L1,
     "join the team's relay with an invitation code"_L1, Option::pin, Kind::Other, nullptr,
     Host::connect},
    {"config"_L1, none | two, "config [KEY VALUE]"_L1,
     "list the settings with the values that apply, or set the setting KEY to VALUE (an empty "
     "VALUE brings back its default)"_L1,
     0, Kind::SettingKey, nullptr, runConfigCommand},
}};

// Each row sets either the flag or the text member, never both: an option with a value gives a
// null flag and then its text member, and one without stops at the flag. The value's name must be
// empty for a flag, since the help and the completion decide by it.
const std::array<OptionSpec, 7> kOptions{{
    {"--host"_L1,
     {},
     "USER@HOST"_L1,
     "the build host, for this run only"_L1,
     0,
     false,
     nullptr,
     &CommandLineRequest::host},
    {"--host-command"_L1,
     {},
     "PATH"_L1,
     "the host tool's path on the build host, for this run only"_L1,
     0,
     false,
     nullptr,
     &CommandLineRequest::hostCommand},
    {"--ssh"_L1,
     {},
     "PATH"_L1,
     "the SSH client to run, for this run only"_L1,
     0,
     true,
     nullptr,
     &CommandLineRequest::sshPath},
    {"--json"_L1,
     {},
     {},
     "print the host's reply as JSON"_L1,
     Option::json,
     false,
     &CommandLineRequest::json},
    {"--yes"_L1, {}, {}, "join without asking"_L1, Option::yes, false, &CommandLineRequest::yes},
    {"--keep"_L1,
     {},
     {},
     "Ctrl+C leaves the preview live"_L1,
     Option::keep,
     false,
     &CommandLineRequest::keep},
    {"--pin"_L1,
     {},
     "sha256:HEX"_L1,
     "trust the relay's certificate by this pin, as the invitation gives it (for a "
     "self-signed certificate)"_L1,
     Option::pin,
     false,
     nullptr,
     &CommandLineRequest::pin,
     pinProblem},
}};
} // namespace

// The span looks into an array that lives as long as the program, so callers may keep it, and
// pointers to its rows as well.
std::span<const CommandSpec> commandTable() {
    return kCommands;
}

// The whole name must match, including case; abbreviations are not found.
const CommandSpec* findCommand(QStringView name) {
    for (const CommandSpec& command : kCommands)
        if (command.name == name)
            return &command;
    return nullptr;
}

std::span<const OptionSpec> optionTable() {
    return kOptions;
}

// With keep (2), build has mask 2 and link has 6, which gives "build and link". An option that no
// command takes gives an empty text.
QString commandsTaking(unsigned option) {
    QStringList names;
    for (const CommandSpec& command : kCommands)
        if (command.options & option)
            names << command.name;
    // The last name is set apart because it follows "and" instead of a comma: one name stands
    // alone, and three read "a, b and c".
    const QString last = names.isEmpty() ? QString() : names.takeLast();
    return names.isEmpty() ? last : names.join(u", "_s) + u" and "_s + last;
}
