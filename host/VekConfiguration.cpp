/*
 * Reads the stored settings and works out the names and checks needed to reach the build host.
 * fromSettings copies the stored fields once, while teammate opens the store again on each call
 * and so sees a later change. fromSettings leaves relayRoute unset, and relay answers nullopt
 * until a caller assigns one.
 */
#include "VekConfiguration.h"

#include <QFile>
#include <QSettings>
#include <QSysInfo>

#include <algorithm>

#include <pwd.h>
#include <unistd.h>

namespace {
QString prettyHostName() {
    // systemd keeps the user-visible ("pretty") name here; most desktops set it.
    QFile file(QStringLiteral("/etc/machine-info"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME=")))
            continue;
        // 16 is the length of "PRETTY_HOSTNAME=".
        QString value = line.mid(16);
        // The size check keeps a value of one lone quote from counting as its own closing quote;
        // "Lab Mac" in quotes becomes Lab Mac.
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}
} // namespace

std::unique_ptr<QSettings> vekSettings() {
    return std::make_unique<QSettings>(QStringLiteral("tessik-vek"), QStringLiteral("tessik-vek"));
}

QString computerDisplayName() {
    const QString pretty = prettyHostName();
    if (!pretty.isEmpty())
        return pretty;
    return QSysInfo::machineHostName();
}

QString loginName() {
    // getpwuid hands out storage that a later call may overwrite, so the name is copied at once.
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER");
}

VekConfiguration VekConfiguration::fromSettings() {
    VekConfiguration configuration;
    const auto settings = vekSettings();
    configuration.host = settings->value(QStringLiteral("host"), configuration.host).toString();
    configuration.hostCommand =
        settings->value(QStringLiteral("hostCommand"), configuration.hostCommand).toString();
    configuration.sshPath =
        settings->value(QStringLiteral("sshPath"), configuration.sshPath).toString();
    // A missing key or text that is no whole number leaves ok false, and the default port stays.
    bool ok = false;
    const qint64 port = settings->value(QStringLiteral("localPort")).toLongLong(&ok);
    if (ok)
        configuration.localPort = port;
    return configuration;
}

QString VekConfiguration::teammate() const {
    const QString stored = vekSettings()->value(QStringLiteral("teammate")).toString().trimmed();
    if (!stored.isEmpty())
        return stored;
    const QString computer = computerDisplayName();
    if (!computer.isEmpty())
        return computer;
    return loginName();
}

QCoro::Task<std::optional<RelayEndpoint>> VekConfiguration::relay() const {
    if (!relayRoute)
        co_return std::nullopt;
    co_return co_await relayRoute->configured();
}

QString VekConfiguration::hostProblem() const {
    if (host.isEmpty())
        return QStringLiteral("No build host is configured. Set “host” in the settings.");
    // ssh would read a leading dash as the start of an option instead of a destination.
    if (host.startsWith(u'-'))
        return QStringLiteral("The build host “%1” is not a valid SSH destination.").arg(host);
    // The format category catches characters that cannot be seen, such as the zero-width space
    // U+200B, which isSpace does not report.
    const bool unprintable = std::any_of(host.begin(), host.end(), [](QChar c) {
        return c.isSpace() || c.category() == QChar::Other_Control ||
               c.category() == QChar::Other_Format;
    });
    if (unprintable)
        return QStringLiteral(
            "The build host setting holds blanks or control characters; it must be user@host.");
    return {};
}
