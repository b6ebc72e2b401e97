#pragma once

#include "core/CancelToken.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <memory>

/// Runs one external executable to completion and collects its exit status and both outputs.
class ProcessRunner {
public:
    /// Bounds of one run.
    struct Limits {
        /// How long the child may run (negative: no limit).
        std::chrono::milliseconds deadline{-1};
        /// The most bytes of standard output kept; a child that writes more is killed.
        qint64 maxOutputBytes = 4 * 1024 * 1024;
        /// The most bytes of standard error kept; the rest is read and dropped.
        qint64 maxErrorBytes = 4 * 1024;
    };

    struct Result {
        /// The exit code of a normal exit; the signal number (non-zero) for a killed child.
        int exitStatus = 0;
        /// Standard output, decoded as UTF-8 with invalid sequences replaced. Empty when the
        /// child wrote more than the limit.
        QString output;
        /// The start of standard error, up to its limit, decoded the same way.
        QString errorOutput;
        /// The child wrote more standard output than the limit and was killed for it.
        bool outputOverflowed = false;
    };

    /// Runs `executable` (an absolute path, not looked up in PATH) with `arguments`, each one
    /// word, no shell in between. Fails with a PlatformError when the child cannot start, with
    /// a DeadlineError once `limits.deadline` has passed, and with a CancelledError when
    /// `cancel` fires; in those two cases the child is killed and its output dropped.
    QCoro::Task<Result> run(QString executable, QStringList arguments, Limits limits,
                            std::shared_ptr<CancelToken> cancel = {});
    QCoro::Task<Result> run(QString executable, QStringList arguments) {
        return run(std::move(executable), std::move(arguments), Limits{});
    }
};
