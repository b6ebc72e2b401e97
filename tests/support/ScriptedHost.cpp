#include "tests/support/ScriptedHost.h"

#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>

#include <filesystem>

namespace {
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

// Single-quotes a path for sh. An inner quote ends the string, adds an escaped quote and starts a
// new string: it's becomes 'it'\''s'.
QString quoted(const QString& path) {
    QString inner = path;
    inner.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + inner + u'\'';
}
} // namespace

ScriptedHost::ScriptedHost(const QString& folder)
    : m_folder(folder.isEmpty() ? m_own.path() : folder) {
    QDir().mkpath(m_folder);
    const QString dir = quoted(m_folder);
    // A run is recorded once it has taken its status reply, so a test that saw it recorded
    // knows the next run gets the next reply. The replies are swapped in as a whole (a new
    // folder behind the link `status`) and taken one run at a time under a lock, so a run that
    // overlaps a swap, or another run, gets one whole reply of one set.
    writeExecutable(toolPath(), QStringLiteral("#!/bin/sh\n"
                                               "dir=%1\n")
                                        .arg(dir) +
                                    QString::fromUtf8(R"sh(cmd=$1
if [ "$cmd" = status ]; then
  replies=$(readlink -f "$dir/status")
  {
    flock 8
    n=$(cat "$replies/taken" 2>/dev/null || echo 0)
    if [ -f "$replies/$((n + 1))" ]; then n=$((n + 1)); echo $n > "$replies/taken"; fi
  } 8>> "$dir/status.lock"
  reply="$replies/$n"
else
  reply="$dir/reply-$cmd"
fi
)sh") + recordArgumentsShell(QStringLiteral("\"$dir/runs\"")) +
                                    QString::fromUtf8(
                                        R"sh([ -f "$reply.delay" ] && sleep "$(cat "$reply.delay")"
[ -f "$dir/delay-$cmd" ] && sleep "$(cat "$dir/delay-$cmd")"
while [ -f "$reply.held" ]; do sleep 0.02; done
echo "$cmd" >> "$dir/finished"
if [ -f "$reply" ]; then cat "$reply"; else printf '{"ok":true}\n'; fi
[ -f "$dir/stderr-$cmd" ] && cat "$dir/stderr-$cmd" >&2
exit "$(cat "$dir/exit-$cmd" 2>/dev/null || echo 0)"
)sh"));
    // The stand-in ssh: a forward waits until it is ended; a command runs the tool with the
    // words the remote shell would have read.
    writeExecutable(sshPath(), QStringLiteral("#!/bin/sh\n"
                                              "dir=%1\n")
                                       .arg(dir) +
                                   QString::fromUtf8(R"sh(if [ "$1" = -N ]; then
  # A forward left behind must not hold the test's output open.
  exec >/dev/null 2>&1 </dev/null
  echo >> "$dir/forwards"
  pid=
  trap 'kill $pid 2>/dev/null; exit 0' TERM INT
  sleep 1000 &
  pid=$!
  wait $pid
  exit 0
fi
while [ "$1" = -o ]; do shift 2; done
shift
eval "exec $*"
)sh"));
}

QString ScriptedHost::file(const QString& name) const {
    return QDir(m_folder).filePath(name);
}

QString ScriptedHost::toolPath() const {
    return file(QStringLiteral("scripted-host-tool"));
}

QString ScriptedHost::sshPath() const {
    return file(QStringLiteral("scripted-ssh"));
}

void ScriptedHost::setStatusReplies(const QList<QByteArray>& replies, const QList<double>& delays) {
    m_statusSet = file(QStringLiteral("status-%1").arg(++m_statusSets));
    const QString& set = m_statusSet;
    QDir().mkpath(set);
    for (qsizetype i = 0; i < replies.size(); ++i) {
        const QString name = QDir(set).filePath(QString::number(i + 1));
        writeFile(name, replies.at(i));
        if (i < delays.size() && delays.at(i) > 0)
            writeFile(name + QStringLiteral(".delay"), QByteArray::number(delays.at(i)));
    }
    // rename() replaces the link in one step: a run sees the old set or the new one.
    const QString link = file(QStringLiteral("status"));
    const QString next = link + QStringLiteral(".next");
    QFile::remove(next);
    QFile::link(set, next);
    std::filesystem::rename(next.toStdString(), link.toStdString());
}

void ScriptedHost::holdStatusReply(int index) {
    writeFile(QDir(m_statusSet).filePath(QStringLiteral("%1.held").arg(index)), {});
}

void ScriptedHost::releaseStatusReply(int index) {
    QFile::remove(QDir(m_statusSet).filePath(QStringLiteral("%1.held").arg(index)));
}

void ScriptedHost::releaseEveryStatusReply() {
    for (int set = 1; set <= m_statusSets; ++set) {
        QDir replies(file(QStringLiteral("status-%1").arg(set)));
        for (const QString& held : replies.entryList({QStringLiteral("*.held")}, QDir::Files))
            replies.remove(held);
    }
}

// For "status" only the exit status and error output count, because the script takes its standard
// output from the numbered replies.
void ScriptedHost::script(const QString& command, const QByteArray& output, int exitStatus,
                          const QByteArray& errorOutput) {
    writeFile(file(QStringLiteral("reply-") + command), output);
    writeFile(file(QStringLiteral("exit-") + command), QByteArray::number(exitStatus));
    writeFile(file(QStringLiteral("stderr-") + command), errorOutput);
}

// For "status" this adds to the delay of the single reply: 1 here and 0.5 there make the run wait
// 1.5 seconds.
void ScriptedHost::delay(const QString& command, double seconds) {
    writeFile(file(QStringLiteral("delay-") + command), QByteArray::number(seconds));
}

QList<QStringList> ScriptedHost::runs() const {
    return readRecordedArguments(file(QStringLiteral("runs")));
}

int ScriptedHost::runCount(const QString& command) const {
    int count = 0;
    // A run without arguments is recorded as an empty list, so first() needs the check before it.
    for (const QStringList& run : runs())
        count += !run.isEmpty() && run.first() == command;
    return count;
}

int ScriptedHost::forwardCount() const {
    QFile forwards(file(QStringLiteral("forwards")));
    if (!forwards.open(QIODevice::ReadOnly))
        return 0;
    // The ssh script appends one empty line per forward, so the newlines are the count.
    return int(forwards.readAll().count('\n'));
}

int ScriptedHost::finishedCount(const QString& command) const {
    QFile finished(file(QStringLiteral("finished")));
    if (!finished.open(QIODevice::ReadOnly))
        return 0;
    // Compares whole lines, so a command whose name merely starts with `command` is not counted.
    return int(finished.readAll().split('\n').count(command.toUtf8()));
}
