#pragma once

#include <QJsonObject>
#include <QString>

/// The one JSON document each command prints on standard output.
namespace Reply {

/// Prints `reply` as one line on standard output and returns the exit status 0.
int print(const QJsonObject& reply);
int ok(QJsonObject members = {});
int refused(const QString& message);

/// Prints one line on standard error and returns the exit status 1 (no reply).
int fail(const QString& message);

/// Prints one line on standard error and returns the exit status 2 of a command line that
/// cannot be used.
int usage(const QString& message);

} // namespace Reply
