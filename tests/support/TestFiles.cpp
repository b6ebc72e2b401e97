#include "tests/support/TestFiles.h"

#include "tests/support/CoroTest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>

#include <qt6keychain/keychain.h>

bool writeExecutable(const QString& path, const QString& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(text.toUtf8());
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                               QFile::ReadGroup | QFile::ExeGroup);
}

// `file` goes into the shell text as it is, so the caller quotes it: "$dir/runs" with its quotes
// also yields a valid "$dir/runs".lock.
QString recordArgumentsShell(const QString& file) {
    // Runs may overlap (a status poll and a command): the lock keeps each record whole.
    return QStringLiteral("{ flock 9\n"
                          "  for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> %1\n"
                          "  printf '\\036\\0' >> %1\n"
                          "} 9>> %1.lock\n")
        .arg(file);
}

QList<QStringList> readRecordedArguments(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QStringList> runs;
    QStringList current;
    QList<QByteArray> fields = file.readAll().split('\0');
    fields.removeLast(); // the empty remainder after the final NUL
    for (const QByteArray& field : fields) {
        // The octal \036 of the shell lines. Fields after the last separator belong to an
        // unfinished run and are left out.
        if (field == "\x1e") {
            runs << current;
            current.clear();
        } else {
            current << QString::fromUtf8(field);
        }
    }
    return runs;
}

quint16 freeLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // The probe stops listening on return, which frees the port for the caller but also for other
    // processes.
    return probe.serverPort();
}

QByteArray randomBytes(qsizetype size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char& byte : bytes)
        byte = char(generator.generate() & 0xff);
    return bytes;
}

void removeStoredRelayCredential() {
    auto* job = new QKeychain::DeletePasswordJob(QStringLiteral("dev.tessikvek.TessikVek.relay"));
    job->setKey(QStringLiteral("team-token"));
    bool done = false;
    QObject::connect(job, &QKeychain::Job::finished, [&done] { done = true; });
    // The job deletes itself after it has finished, so nothing here does.
    job->start();
    spinUntil([&] { return done; });
}

int countChildProcesses() {
    const QByteArray me = QByteArray::number(QCoreApplication::applicationPid());
    int count = 0;
    for (const QString& entry :
         QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...: the name may hold spaces, so read after its ")".
        const QByteArray line = stat.readAll();
        // For "42 (a b) S 7 ..." this leaves "S 7 ...", so field 1 is the parent, 7. An ended
        // child still counts until it is reaped.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        count += fields.size() > 1 && fields.at(1) == me;
    }
    return count;
}
