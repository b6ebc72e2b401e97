#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

/// The login shells a build account may have, by name: sh, bash and zsh.
const QList<QPair<const char*, QString>>& loginShells();

/// The login shells a build account may have, as rows of a QTest table with the column
/// "loginShell": sh, bash and zsh.
void addLoginShellRows();

/// The words that `shell` prints for `printf '%s\036'` followed by `quotedWords`, each already
/// written for the shell; an error text in place of the words when the shell fails.
QStringList wordsPrintedBy(const QString& shell, const QStringList& quotedWords, QString* error);
