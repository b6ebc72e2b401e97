/*
 * Finds where the tool keeps its configuration and state, and reads the configuration file into a
 * checked HostToolConfig. Each reader handles one kind of value and returns a message for the
 * owner when it is not acceptable, or nullopt when it is. load() collects these messages, returns
 * the first one and hands over the settings only if there is none. Required values go through
 * readText() or readCommand(); the other readers leave the default in place when a key is absent.
 */
#include "host-tool/HostToolConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>

namespace {
const QString kToolName = QStringLiteral("tessik-vek-host");

QString joinPath(const QString& dir, const QString& name) {
    return dir + u'/' + name;
}

/// A value that QSettings split at commas, or that is missing or blank, reads as empty.
QString textValue(const QSettings& settings, const QString& key) {
    const QVariant value = settings.value(key);
    if (value.typeId() == QMetaType::QStringList)
        return {};
    return value.toString();
}

/// QSettings reads a value that is not in double quotes with its own rules: a comma splits
/// it, a semicolon ends it and a bare quote vanishes. For a command line that silently changes
/// what runs ("$TESSIK_TEAMMATE" would lose its quotes), so such a value is refused. Quotes
/// written as \" are fine; QSettings writes them so itself.
bool needsQuotes(const QString& file, const QString& key) {
    // Reads the raw file because QSettings has already dropped the quotes by the time it returns a
    // value. A file that cannot be opened gives false here.
    QFile ini(file);
    if (!ini.open(QIODevice::ReadOnly))
        return false;
    // Starts true because keys that stand before the first section header count as general ones
    // too.
    bool general = true;
    while (!ini.atEnd()) {
        const QString line = QString::fromUtf8(ini.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            general = line == u"[General]"_qs;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!general || equals < 0 || line.left(equals).trimmed() != key)
            continue;
        const QString value = line.mid(equals + 1).trimmed();
        // A value that opens with a double quote is taken as quoted as a whole, and its inside is
        // not examined.
        if (value.startsWith(u'"'))
            return false;
        // The character after a backslash is skipped, so make \"$X\" passes while make "$X" is
        // refused at its first quote.
        for (qsizetype i = 0; i < value.size(); ++i) {
            if (value.at(i) == u'\\')
                ++i; // an escape
            else if (value.at(i) == u'"' || value.at(i) == u';')
                return true;
        }
        return false;
    }
    return false;
}

/// A value that QSettings split at its commas cannot be taken as it was meant.
std::optional<QString> splitAtCommas(const QSettings& settings, const QString& key) {
    // QSettings returns a string list exactly when it split the value, so the type shows what the
    // text no longer does.
    if (settings.value(key).typeId() != QMetaType::QStringList)
        return std::nullopt;
    return QStringLiteral("The setting “%1” holds a comma outside double quotes; write the "
                          "whole value in double quotes.")
        .arg(key);
}

// Reads a required value: missing, split and blank each get their own message. The value is stored
// as it was read; trimming serves only the test for blank.
std::optional<QString> readText(const QSettings& settings, const QString& key, QString* out) {
    if (!settings.contains(key))
        return QStringLiteral("The setting “%1” is missing.").arg(key);
    if (const auto problem = splitAtCommas(settings, key))
        return problem;
    *out = textValue(settings, key);
    if (out->trimmed().isEmpty())
        return QStringLiteral("The setting “%1” is empty.").arg(key);
    return std::nullopt;
}

std::optional<QString> readCommand(const QSettings& settings, const QString& key, QString* out) {
    // The quote check comes first, since readText() would accept a command that had lost its
    // quotes. A missing key skips it and gets the "missing" message from readText().
    if (settings.contains(key) && needsQuotes(settings.fileName(), key))
        return QStringLiteral("The setting “%1” holds a quote or a semicolon outside double "
                              "quotes; write the whole value in double quotes, with \\\" for a "
                              "quote and \\\\ for a backslash inside.")
            .arg(key);
    return readText(settings, key, out);
}

/// A name shown in the teammates' apps: optional, one line.
std::optional<QString> readName(const QSettings& settings, const QString& key, QString* out) {
    if (!settings.contains(key))
        return std::nullopt;
    if (const auto problem = splitAtCommas(settings, key))
        return problem;
    const QString name = textValue(settings, key).trimmed();
    // Refuses line breaks and other control characters, and invisible format characters such as
    // those that change text direction. A blank value passes and gives an empty name.
    if (std::any_of(name.begin(), name.end(), [](QChar c) {
            return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
        }))
        return QStringLiteral("The setting “%1” must be one line of text.").arg(key);
    *out = name;
    return std::nullopt;
}

std::optional<QString> readNumber(const QSettings& settings, const QString& key, int low, int high,
                                  int* out) {
    if (!settings.contains(key))
        return std::nullopt; // keeps its default
    bool ok = false;
    // Both limits are inclusive. A value split at a comma, such as 3,5, reads as empty and so
    // fails the conversion instead of being taken as 3.
    const int number = textValue(settings, key).trimmed().toInt(&ok);
    if (!ok || number < low || number > high)
        return QStringLiteral("The setting “%1” must be a whole number from %2 to %3.")
            .arg(key)
            .arg(low)
            .arg(high);
    *out = number;
    return std::nullopt;
}

/// Minutes, fractions allowed; kept as whole seconds, at least one.
std::optional<QString> readMinutes(const QSettings& settings, const QString& key, qint64* seconds) {
    if (!settings.contains(key))
        return std::nullopt;
    bool ok = false;
    const double minutes = textValue(settings, key).trimmed().toDouble(&ok);
    if (!ok || !(minutes > 0) || minutes > 365.0 * 24 * 60)
        return QStringLiteral("The setting “%1” must be a number of minutes greater than 0.")
            .arg(key);
    *seconds = std::max<qint64>(1, qint64(minutes * 60));
    return std::nullopt;
}

std::optional<QString> readPorts(const QSettings& settings, HostToolConfig* config) {
    const QString key = QStringLiteral("ports");
    if (!settings.contains(key))
        return std::nullopt;
    static const QRegularExpression range(QStringLiteral("^\\s*(\\d{1,5})\\s*-\\s*(\\d{1,5})\\s*$"));
    const QRegularExpressionMatch match = range.match(textValue(settings, key));
    // Text that does not match yields 0 and fails the first < 1 test below, so one message covers
    // bad syntax and bad ranges. 47200-47200 is a valid range of one port; 70000-70001 matches the
    // pattern but exceeds 65535.
    const int first = match.hasMatch() ? match.captured(1).toInt() : 0;
    const int last = match.hasMatch() ? match.captured(2).toInt() : 0;
    if (first < 1 || last > 65535 || first > last)
        return QStringLiteral("The setting “ports” must be a range of TCP ports such as "
                              "47200-47299.");
    config->firstPort = first;
    config->lastPort = last;
    return std::nullopt;
}
} // namespace

HostToolPaths HostToolPaths::fromEnvironment() {
    HostToolPaths paths;
    const QString named = qEnvironmentVariable("TESSIK_VEK_HOST_CONFIG");
    // A named configuration gets its state directory beside it, called after the file:
    // /srv/a/host.conf uses /srv/a/host-state. Configurations with different names can therefore
    // share a directory without sharing jobs or worktrees.
    if (!named.isEmpty()) {
        const QFileInfo file(named);
        paths.configFile = file.absoluteFilePath();
        paths.stateDir = joinPath(file.absolutePath(), file.completeBaseName() + u"-state"_qs);
    } else {
        paths.configFile = joinPath(
            joinPath(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation),
                     kToolName),
            u"host.conf"_qs);
        // Qt derives this location from the application's name, so changing that name would make
        // the tool look for its state elsewhere.
        paths.stateDir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    }
    return paths;
}

QString HostToolPaths::database() const { return joinPath(stateDir, u"jobs.sqlite"_qs); }
QString HostToolPaths::mirror() const { return joinPath(stateDir, u"source.git"_qs); }
QString HostToolPaths::worktrees() const { return joinPath(stateDir, u"worktrees"_qs); }
QString HostToolPaths::logs() const { return joinPath(stateDir, u"logs"_qs); }
QString HostToolPaths::workerLock() const { return joinPath(stateDir, u"worker.lock"_qs); }
// Lies beside source.git, not inside it, so the lock can be taken before the copy has been
// created.
QString HostToolPaths::mirrorLock() const { return joinPath(stateDir, u"source.lock"_qs); }
QString HostToolPaths::workerLog() const { return joinPath(stateDir, u"worker.log"_qs); }

std::optional<QString> HostToolConfig::load(const QString& file, HostToolConfig* config) {
    // QSettings treats a file that does not exist as an empty one without an error, so this check
    // is what leads a new owner to init.
    if (!QFileInfo(file).isFile())
        return QStringLiteral("There is no configuration at %1; run “tessik-vek-host init” to "
                              "write one, then set “repository”, “build” and “launch”.")
            .arg(file);
    QSettings settings(file, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError)
        return QStringLiteral("The configuration at %1 cannot be read.").arg(file);
    HostToolConfig loaded;
    // All readers run, in this order, and fill loaded as they go. The repository is read without
    // the quote check that the two commands get. pollMilliseconds, workerIdleSeconds and
    // commandDeadlineSeconds are accepted here although the template from init does not list them.
    const std::optional<QString> problems[] = {
        readText(settings, u"repository"_qs, &loaded.repository),
        readNumber(settings, u"slots"_qs, 1, 100, &loaded.slots),
        readPorts(settings, &loaded),
        readCommand(settings, u"build"_qs, &loaded.build),
        readCommand(settings, u"launch"_qs, &loaded.launch),
        readNumber(settings, u"stepTimeoutSeconds"_qs, 1, 7 * 24 * 3600,
                   &loaded.stepTimeoutSeconds),
        readNumber(settings, u"readyTimeoutSeconds"_qs, 1, 24 * 3600, &loaded.readyTimeoutSeconds),
        readMinutes(settings, u"previewIdleMinutes"_qs, &loaded.previewIdleSeconds),
        readNumber(settings, u"pollMilliseconds"_qs, 10, 60000, &loaded.pollMilliseconds),
        readNumber(settings, u"workerIdleSeconds"_qs, 1, 7 * 24 * 3600,
                   &loaded.workerIdleSeconds),
        readNumber(settings, u"commandDeadlineSeconds"_qs, 1, 15, &loaded.commandDeadlineSeconds),
        readName(settings, u"label"_qs, &loaded.label),
        readName(settings, u"appName"_qs, &loaded.appName),
    };
    // Reports one problem at a time, in the order above, so an owner with several mistakes meets
    // them one after the other.
    for (const std::optional<QString>& problem : problems)
        if (problem)
            return problem;
    *config = loaded;
    return std::nullopt;
}
