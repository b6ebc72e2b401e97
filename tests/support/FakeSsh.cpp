/*
 * Writes a shell script into a temporary folder and steers it through small files beside it. The
 * setters overwrite those files and the script reads them afresh in each run, so a new reply needs
 * no new script. In the other direction the script appends to record files, which the query
 * methods read back.
 */
#include "tests/support/FakeSsh.h"

#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>

namespace {
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}
} // namespace

FakeSsh::FakeSsh(const QString& name)
    : m_name(name) {
    // The -G test comes before the recording step and exits, so such a query neither counts as a
    // run nor waits for the delay. The sleep runs in the background because a shell handles a trap
    // only after a foreground command has ended; during wait it reacts at once and exits with 143,
    // which is 128 + 15 for SIGTERM.
    writeExecutable(
        m_dir.filePath(m_name),
        QStringLiteral("#!/bin/sh\n"
                       "dir=$(dirname \"$0\")\n"
                       // The client's reading of its configuration, counted apart.
                       "if [ \"$1\" = -G ]; then\n"
                       "  echo \"$2\" >> \"$dir/settings-queries\"\n"
                       "  cat \"$dir/settings\" 2>/dev/null || printf 'controlmaster false\\n'\n"
                       "  exit 0\n"
                       "fi\n") +
            recordArgumentsShell(QStringLiteral("\"$dir/runs\"")) +
            QStringLiteral(
                // A terminated run takes its sleep along, so nothing lingers on the test's output.
                "if [ -f \"$dir/delay\" ]; then\n"
                "  sleep \"$(cat \"$dir/delay\")\" >/dev/null 2>&1 </dev/null &\n"
                "  trap 'kill $! 2>/dev/null; exit 143' TERM INT\n"
                "  wait $!\n"
                "fi\n"
                "cat \"$dir/stdout\" 2>/dev/null\n"
                "[ -f \"$dir/stderr\" ] && cat \"$dir/stderr\" >&2\n"
                "exit \"$(cat \"$dir/status\" 2>/dev/null || echo 0)\"\n"));
    play(QByteArrayLiteral(R"({"ok": true})"));
}

QString FakeSsh::path() const {
    return m_dir.filePath(m_name);
}

void FakeSsh::play(const QByteArray& output, const QByteArray& errorOutput, int exitStatus) {
    // The files are replaced one after another, so no run should be answering meanwhile. A run
    // still in its delay picks up the new reply.
    writeFile(m_dir.filePath(QStringLiteral("stdout")), output);
    writeFile(m_dir.filePath(QStringLiteral("stderr")), errorOutput);
    writeFile(m_dir.filePath(QStringLiteral("status")), QByteArray::number(exitStatus));
}

void FakeSsh::delay(double seconds) {
    writeFile(m_dir.filePath(QStringLiteral("delay")), QByteArray::number(seconds));
}

void FakeSsh::setSettings(const QByteArray& settings) {
    writeFile(m_dir.filePath(QStringLiteral("settings")), settings);
}

int FakeSsh::settingsQueries() const {
    QFile file(m_dir.filePath(QStringLiteral("settings-queries")));
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

QList<QStringList> FakeSsh::runs() const {
    return readRecordedArguments(m_dir.filePath(QStringLiteral("runs")));
}
