#pragma once

#include <QJsonObject>
#include <QString>

/// The one JSON document each command prints on standard output.
namespace Reply {

/// Prints `reply` as one line on standard output and returns the exit status 0. A command
/// prints one reply only: once one is printed (or is being printed, from any thread), later
/// ones are dropped.
int print(const QJsonObject& reply);
int ok(QJsonObject members = {});
int refused(const QString& message);
/// The reply `{"ok":false,"message":…}`.
QJsonObject refusal(const QString& message);
/// Prints `reply` unless one was printed before; true when this one was.
bool printFirst(const QJsonObject& reply);

/// Prints one line on standard error and returns the exit status 1 (no reply).
int fail(const QString& message);

/// Prints one line on standard error and returns the exit status 2 of a command line that
/// cannot be used.
int usage(const QString& message);

} // namespace Reply
