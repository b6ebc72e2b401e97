#pragma once

#include <QString>
#include <QUrl>

#include <cstdio>

/// Prints `text` and a line break as UTF-8, at once. The text must be our own, or made safe
/// with terminalText().
void printLine(FILE* stream, const QString& text);

/// One line of data on standard output, such as a branch name.
void printData(const QString& text);

/// A failure on standard error; its text may come from the host or the relay.
void printFailure(const QString& text);

/// Reports a preview made reachable at `address`: opened in the browser when `shown`, or where
/// to find it when the browser could not be asked. Either way Ctrl+C closes it.
void printOpened(const QUrl& address, bool shown);
