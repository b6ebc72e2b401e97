#pragma once

#include <QString>
#include <QStringList>

#include <QCoroTask>

/// Runs one external executable to completion and collects its exit status and both outputs.
class ProcessRunner {
public:
    struct Result {
        /// The exit code of a normal exit; the signal number (non-zero) for a killed child.
        int exitStatus = 0;
        /// Standard output, decoded as UTF-8 with invalid sequences replaced.
        QString output;
        /// Standard error, decoded the same way.
        QString errorOutput;
    };

    /// Runs `executable` (an absolute path, not looked up in PATH) with `arguments`, each one
    /// word, no shell in between. Fails with a PlatformError only when the child cannot start.
    QCoro::Task<Result> run(QString executable, QStringList arguments);
};
