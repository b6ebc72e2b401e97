#include "TestFiles.h"

#include <QFile>
#include <QTcpServer>

bool writeExecutable(const QString& path, const QString& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(text.toUtf8());
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                               QFile::ReadGroup | QFile::ExeGroup);
}

QString recordArgumentsShell(const QString& file) {
    return QStringLiteral("for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> %1\n"
                          "printf '\\036\\0' >> %1\n")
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
    return probe.serverPort();
}
