/*
 * Limits what an SSH key may run. The requested line is split into words and checked in turn for
 * the program, the command and, with --teammate, the name; the first check that fails ends in
 * refuseRemote, and only a line that passes them all reaches runQueueCommand.
 */
#include "host-tool/SshCommand.h"

#include "host-tool/CommandWords.h"
#include "host-tool/Commands.h"
#include "host-tool/Reply.h"

namespace {
/// A refusal of ssh-command: the reply, the same line for a caller that shows standard error
/// only, and the exit status 1.
int refuseRemote(const QString& message) {
    // The 0 that refused() returns is dropped, so the caller sees a failing status.
    Reply::refused(message);
    Reply::fail(message);
    return 1;
}
} // namespace

int sshCommand(const QStringList& options) {
    // Both words are required: --teammate without a name gets the usage message and does not run
    // as an unrestricted key.
    const bool forOne = options.size() == 2 && options.at(0) == u"--teammate"_qs;
    if (!options.isEmpty() && !forOne)
        return Reply::usage(u"Usage: tessik-vek-host ssh-command [--teammate NAME]"_qs);
    const QString teammate = forOne ? options.at(1) : QString();
    const QString line = qEnvironmentVariable("SSH_ORIGINAL_COMMAND");
    const CommandWords::Split split = CommandWords::split(line);
    if (split.problem)
        return refuseRemote(*split.problem);
    const QStringList& words = split.words;
    // value() yields an empty string when the word is missing, so an empty line is refused below
    // instead of indexing past the end.
    const QString program = words.value(0);
    // A path in any directory will do, because the word is only compared and never executed.
    if (program != u"tessik-vek-host"_qs && !program.endsWith(u"/tessik-vek-host"_qs))
        return refuseRemote(program.isEmpty()
                                ? u"This key runs tessik-vek-host commands only; none was given."_qs
                                : QStringLiteral("This key runs tessik-vek-host commands only, "
                                                 "not “%1”.")
                                      .arg(program));
    const QString command = words.value(1);
    if (!isQueueCommand(command))
        return refuseRemote(
            QStringLiteral("This key runs the commands for TessikVek only (status, branches, "
                           "submit, cancel, stop, log, keep), not “%1”.")
                .arg(command));
    // For `tessik-vek-host submit t1 x` this leaves `t1 x`, whose first word must equal the key's
    // teammate.
    const QStringList arguments = words.mid(2);
    // Every command but branches names the teammate first; status only when it counts as
    // their sign of life.
    if (forOne && !arguments.isEmpty() && command != u"branches"_qs && arguments.at(0) != teammate)
        return refuseRemote(QStringLiteral("This key acts for “%1” only, not for “%2”; set "
                                           "your teammate name to “%1”.")
                                .arg(teammate, arguments.at(0)));
    return runQueueCommand(command, arguments);
}
