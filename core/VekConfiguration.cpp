/*
 * Works out the names the local user goes by and judges whether the settings of a configuration
 * can be handed to ssh or listened on. The names form a chain in which each step is tried when the
 * one before it is empty: the stored teammate, the computer's display name, the login name. The
 * checks look only at how a value is written and start no process; each returns a sentence for the
 * user, or an empty string when it finds nothing wrong.
 */
#include "core/VekConfiguration.h"

#include "core/PortNumber.h"

#include <QFile>
#include <QSysInfo>

#include <algorithm>

#include <pwd.h>
#include <unistd.h>

namespace {
// The first PRETTY_HOSTNAME line decides, even when its value is empty. One pair of matching
// quotes is taken off: PRETTY_HOSTNAME="Ann's desk" gives Ann's desk.
QString prettyHostName() {
    // systemd keeps the user-visible ("pretty") name here; most desktops set it.
    QFile file(QStringLiteral("/etc/machine-info"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME=")))
            continue;
        QString value = line.mid(16);
        // With fewer than two characters, a lone quote mark would count as both the opening and
        // the closing one.
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}
/// True unless `host` is written as an ssh:// address (ssh://[user@]host[:port]) whose parts
/// ssh could misread: an empty host, a user or host that starts with "-", or a port that breaks
/// the port rule.
bool isSshAddress(const QString& host) {
    const QLatin1StringView scheme("ssh://");
    if (!host.startsWith(scheme))
        return true;
    QStringView rest = QStringView(host).mid(scheme.size());
    if (const qsizetype at = rest.lastIndexOf(u'@'); at >= 0) {
        if (at == 0 || rest.startsWith(u'-'))
            return false;
        rest = rest.mid(at + 1);
    }
    if (const qsizetype colon = rest.lastIndexOf(u':'); colon >= 0) {
        if (!portNumber(rest.mid(colon + 1)))
            return false;
        rest = rest.left(colon);
    }
    return !rest.isEmpty() && !rest.startsWith(u'-') && !rest.contains(u'/');
}
} // namespace

QString computerDisplayName() {
    const QString pretty = prettyHostName();
    if (!pretty.isEmpty())
        return pretty;
    return QSysInfo::machineHostName();
}

QString loginName() {
    // The password entry of the real user id comes before USER, which the environment can set to
    // anything.
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER");
}

QString defaultTeammate() {
    const QString computer = computerDisplayName();
    return computer.isEmpty() ? loginName() : computer;
}

QString VekConfiguration::teammate() const {
    // The pointer is null without settings and also once they are destroyed, so a configuration
    // may outlive them.
    return settings ? settings->teammate() : defaultTeammate();
}

QString VekConfiguration::hostProblem() const {
    if (host.isEmpty())
        return QStringLiteral("No build host is configured. Set “host” in the settings.");
    // ssh would read a destination that begins with "-" as an option.
    if (host.startsWith(u'-') || !isSshAddress(host))
        return QStringLiteral("The build host “%1” is not a valid SSH destination.").arg(host);
    // Format characters, such as a zero-width space, are invisible, so a host name holding one
    // would look right in the message and still not match.
    const bool unprintable = std::any_of(host.begin(), host.end(), [](QChar c) {
        return c.isSpace() || c.category() == QChar::Other_Control ||
               c.category() == QChar::Other_Format;
    });
    if (unprintable)
        return QStringLiteral(
            "The build host setting holds blanks or control characters; it must be user@host.");
    return {};
}

QString VekConfiguration::sshProblem() const {
    // A bare name would be looked up in PATH, where anything may answer to it.
    if (!sshPath.startsWith(u'/'))
        return QStringLiteral("The SSH client “%1” is not an absolute path. Set “sshPath” in the "
                              "settings to the full path of ssh.")
            .arg(sshPath);
    return {};
}

// A field added to the configuration must be added here too, or a change to it goes unnoticed by
// comparisons.
bool VekConfiguration::operator==(const VekConfiguration& other) const {
    return host == other.host && hostCommand == other.hostCommand && sshPath == other.sshPath &&
           localPort == other.localPort && commandTimeout == other.commandTimeout &&
           sshControlDirectory == other.sshControlDirectory;
}

QString VekConfiguration::localPortProblem() const {
    // The 0 that stands for an unreadable port fails here as well.
    if (localPort >= 1 && localPort <= 65535)
        return {};
    return QStringLiteral("The setting “localPort” must be a port number from 1 to 65535, in plain "
                          "digits.");
}

QString VekConfiguration::sshRouteProblem() const {
    const QString problem = hostProblem();
    return problem.isEmpty() ? sshProblem() : problem;
}
