#include "LoginShells.h"

#include <QProcess>
#include <QTest>

void addLoginShellRows() {
    QTest::addColumn<QString>("loginShell");
    QTest::addRow("sh") << QStringLiteral("/bin/sh");
    QTest::addRow("bash") << QStringLiteral("/bin/bash");
    QTest::addRow("zsh") << QStringLiteral("/usr/bin/zsh");
}

QStringList wordsPrintedBy(const QString& shell, const QStringList& quotedWords, QString* error) {
    QProcess process;
    process.start(shell, {QStringLiteral("-c"),
                          QStringLiteral("printf '%s\\036' ") + quotedWords.join(u' ')});
    if (!process.waitForFinished(10000) || process.exitCode() != 0) {
        *error = shell + QStringLiteral(" failed: ") +
                 QString::fromUtf8(process.readAllStandardError()) + process.errorString();
        return {};
    }
    QList<QByteArray> printed = process.readAllStandardOutput().split('\036');
    printed.removeLast(); // after the last separator
    QStringList words;
    for (const QByteArray& word : printed)
        words << QString::fromUtf8(word);
    return words;
}
