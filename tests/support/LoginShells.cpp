/*
 * Feeds tests that repeat for several shells, and lets such a shell split quoted words itself, so
 * that quoting is checked against its real behaviour.
 */
#include "tests/support/LoginShells.h"

#include <QProcess>
#include <QTest>

const QList<QPair<const char*, QString>>& loginShells() {
    static const QList<QPair<const char*, QString>> shells{{"sh", QStringLiteral("/bin/sh")},
                                                           {"bash", QStringLiteral("/bin/bash")},
                                                           {"zsh", QStringLiteral("/usr/bin/zsh")}};
    return shells;
}

void addLoginShellRows() {
    QTest::addColumn<QString>("loginShell");
    for (const auto& [name, shell] : loginShells())
        QTest::addRow("%s", name) << shell;
}

QStringList wordsPrintedBy(const QString& shell, const QStringList& quotedWords, QString* error) {
    QProcess process;
    // printf repeats its format for each argument, so every word ends with the byte 036. Words may
    // hold blanks or line breaks, but not that byte.
    process.start(shell, {QStringLiteral("-c"),
                          QStringLiteral("printf '%s\\036' ") + quotedWords.join(u' ')});
    if (!process.waitForFinished(10000) || process.exitCode() != 0) {
        *error = shell + QStringLiteral(" failed: ") +
                 QString::fromUtf8(process.readAllStandardError()) + process.errorString();
        return {};
    }
    QList<QByteArray> printed = process.readAllStandardOutput().split('\036');
    // "a" and "b c" come back as two words and an empty rest, which is dropped here.
    printed.removeLast(); // after the last separator
    QStringList words;
    for (const QByteArray& word : printed)
        words << QString::fromUtf8(word);
    return words;
}
