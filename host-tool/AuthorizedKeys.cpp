/*
 * Turns a teammate's public key into a line of authorized_keys that ties the key to one forced
 * command, and appends it to the account's file. publicKey accepts and reduces the key,
 * teammateLine builds the line around it, and authorizeCommand reads the key file, looks for the
 * key among the existing entries and writes. The checks on name and key come before the file is
 * opened, so a refused input changes nothing on disk. One descriptor serves both the search and
 * the append.
 */
#include "host-tool/AuthorizedKeys.h"

#include "host-tool/CommandWords.h"
#include "host-tool/Reply.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QStringList kKeyTypes{
    u"ssh-ed25519"_qs,
    u"ecdsa-sha2-nistp256"_qs,
    u"ecdsa-sha2-nistp384"_qs,
    u"ecdsa-sha2-nistp521"_qs,
    u"sk-ssh-ed25519@openssh.com"_qs,
    u"ssh-rsa"_qs,
    u"sk-ecdsa-sha2-nistp256@openssh.com"_qs,
};

// Control characters include line breaks, and one of those in a name or comment would start a
// second line in authorized_keys.
bool hasControl(const QString& text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.category() == QChar::Other_Control; });
}

/// Inside a quoted option of authorized_keys only \" is an escape; a backslash before
/// anything else stays a backslash.
QString optionText(const QString& text) {
    QString escaped = text;
    return escaped.replace(u'"', u"\\\""_qs);
}

} // namespace

namespace AuthorizedKeys {

std::optional<QStringList> publicKey(const QString& keyLine) {
    static const QRegularExpression blank(QStringLiteral("[ \\t]+"));
    const QStringList fields = keyLine.trimmed().split(blank);
    static const QRegularExpression base64(QStringLiteral("^[A-Za-z0-9+/]+={0,2}$"));
    if (fields.size() < 2 || !kKeyTypes.contains(fields.at(0)) ||
        !base64.match(fields.at(1)).hasMatch())
        return std::nullopt;
    // The data names its own type first, as a length and the name.
    const QByteArray data = QByteArray::fromBase64(fields.at(1).toLatin1());
    // For `ssh-ed25519`, 11 characters, the data needs at least 4 + 11 = 15 bytes, and those from
    // the fifth on must spell the name. A type that does not fit its data is refused.
    const QByteArray type = fields.at(0).toLatin1();
    if (data.size() < 4 + type.size() || data.mid(4, type.size()) != type)
        return std::nullopt;
    return fields.mid(0, 2);
}

std::optional<QString> teammateLine(const QString& tool, const QString& teammate,
                                    const QString& keyLine, QString* problem) {
    if (teammate.trimmed().isEmpty() || hasControl(teammate)) {
        *problem = u"A teammate's name must not be empty or hold control characters."_qs;
        return std::nullopt;
    }
    const std::optional<QStringList> key = publicKey(keyLine);
    if (!key) {
        *problem = u"That is not an SSH public key (such as “ssh-ed25519 AAAA… name”)."_qs;
        return std::nullopt;
    }
    // The account's login shell reads the command, so each word is quoted for it.
    const QString command = CommandWords::quoted(tool) + u" ssh-command --teammate "_qs +
                            CommandWords::quoted(teammate);
    // Everything from the third field on, blanks included: `ssh-ed25519 AAAA ann at home` gives
    // `ann at home`. It may be empty, and one with control characters is dropped without refusing
    // the key.
    const QString comment = keyLine.trimmed().section(QRegularExpression(u"[ \\t]+"_qs), 2);
    // `restrict` switches the permissions off, so it comes first and `port-forwarding` turns one
    // back on. The command is quoted twice: for the shell by CommandWords, then for the quotes of
    // this option.
    QString line = u"restrict,port-forwarding,permitopen=\"127.0.0.1:*\",command=\""_qs +
                   optionText(command) + u"\" "_qs + key->join(u' ');
    if (!comment.isEmpty() && !hasControl(comment))
        line += u' ' + comment;
    return line;
}

} // namespace AuthorizedKeys

namespace {
void say(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
}
} // namespace

int authorizeCommand(const QStringList& arguments) {
    if (arguments.size() != 2)
        return Reply::usage(u"Usage: tessik-vek-host authorize NAME KEYFILE"_qs);
    const QString& teammate = arguments.at(0);
    QFile keyFile(arguments.at(1));
    if (!keyFile.open(QIODevice::ReadOnly))
        return Reply::fail(
            QStringLiteral("Cannot read %1: %2").arg(keyFile.fileName(), keyFile.errorString()));
    // One line of at most 64 KiB is used; a carriage return at its end goes when publicKey trims
    // the line.
    const QString keyLine = QString::fromUtf8(keyFile.read(64 * 1024)).section(u'\n', 0, 0);
    QString problem;
    const std::optional<QString> line = AuthorizedKeys::teammateLine(
        QCoreApplication::applicationFilePath(), teammate, keyLine, &problem);
    if (!line)
        return Reply::fail(problem);
    const QStringList key = *AuthorizedKeys::publicKey(keyLine);

    const QString folder = QDir::homePath() + u"/.ssh"_qs;
    if (!QFileInfo::exists(folder) && ::mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
        return Reply::fail(QStringLiteral("Cannot make %1.").arg(folder));
    const QString file = folder + u"/authorized_keys"_qs;
    // O_NOFOLLOW makes the open fail when authorized_keys is a symbolic link. The mode counts for
    // a new file; fchmod below sets it on an existing one too.
    const int fd = ::open(QFile::encodeName(file).constData(),
                          O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    QFile keys;
    if (fd < 0 ||
        !keys.open(fd, QIODevice::ReadWrite | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        return Reply::fail(QStringLiteral("Cannot open %1.").arg(file));
    }
    ::fchmod(fd, 0600);
    // Read through the descriptor just opened, never the path again: the file read is the one
    // written to. Writes go to its end whatever was read (O_APPEND).
    if (!keys.seek(0))
        return Reply::fail(QStringLiteral("Cannot read %1.").arg(file));
    const QByteArray existing = keys.readAll();
    // The key's data is looked for as a field of its own, so options before it or a different
    // comment after it do not hide it.
    for (const QByteArray& entry : existing.split('\n')) {
        static const QRegularExpression blank(QStringLiteral("\\s+"));
        if (QString::fromUtf8(entry).split(blank).contains(key.at(1)))
            return Reply::fail(QStringLiteral("That key is in %1 already; remove its line "
                                              "there to authorize it anew.")
                                   .arg(file));
    }
    // A last line without its line break would run into ours.
    const QByteArray text =
        (existing.isEmpty() || existing.endsWith('\n') ? "" : "\n") + line->toUtf8() + '\n';
    // QFile buffers, so flush is part of the check: a full disk may show up there and not in
    // write.
    if (keys.write(text) != text.size() || !keys.flush())
        return Reply::fail(QStringLiteral("Cannot write %1.").arg(file));
    say(QStringLiteral("Authorized the key for “%1” in %2. Over SSH it runs the commands for "
                       "TessikVek only, for “%1” only; set the teammate name to that in the "
                       "app.\n")
            .arg(teammate, file));
    return 0;
}
