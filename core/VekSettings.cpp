/*
 * Keeps the app's settings in a QSettings store shared with other programs. Value reads go through
 * current(), which syncs with the file first; public setters change the store and then sync, so
 * the change is in the file when they return. Changes to the relay and to the hand-edited settings
 * are also announced by a signal, after the sync. Values are mostly stored as given and judged
 * when read, which is where defaults and range checks apply.
 */
#include "core/VekSettings.h"

#include "core/PortNumber.h"
#include "core/SshSharing.h"
#include "core/VekConfiguration.h"

#include <QSettings>

VekSettings::VekSettings(QObject* parent)
    : QObject(parent)
    , m_store(std::make_unique<QSettings>(QStringLiteral("tessik-vek"),
                                          QStringLiteral("tessik-vek"))) {}

VekSettings::VekSettings(const QString& fileName, QObject* parent)
    : QObject(parent)
    , m_store(std::make_unique<QSettings>(fileName, QSettings::IniFormat)) {}

VekSettings::~VekSettings() = default;

QSettings& VekSettings::current() const {
    // Looks at the file's size and time and reads it again only when another program
    // changed it since.
    m_store->sync();
    return *m_store;
}

QString VekSettings::fileName() const {
    return m_store->fileName();
}

// A missing key and an empty value both give an empty string.
QString VekSettings::text(QLatin1StringView key) const {
    return current().value(key).toString();
}

// Does not sync: the caller does so once after its last change. "  ann " is stored as "ann", and a
// text of blanks alone removes the key.
void VekSettings::storeText(QLatin1StringView key, const QString& value) {
    if (value.trimmed().isEmpty())
        m_store->remove(key);
    else
        m_store->setValue(key, value.trimmed());
}

VekConfiguration VekSettings::configuration() const {
    VekConfiguration configuration;
    QSettings& settings = current();
    // The field's own default serves as the fallback for a missing key; a value stored as empty
    // stays empty and is left for hostProblem() to report.
    configuration.host = settings.value(SettingsKey::host, configuration.host).toString();
    configuration.hostCommand =
        settings.value(SettingsKey::hostCommand, configuration.hostCommand).toString();
    configuration.sshPath = settings.value(SettingsKey::sshPath, configuration.sshPath).toString();
    // A port written in any other way than the command line's is refused, not guessed at.
    if (const QVariant port = settings.value(SettingsKey::localPort); port.isValid())
        configuration.localPort = portNumber(port.toString()).value_or(0);
    bool ok = false;
    const qint64 seconds = settings.value(SettingsKey::commandTimeoutSeconds).toLongLong(&ok);
    // A missing or non-numeric value leaves ok false. 86400 is the last value taken; 86401, 0 and
    // negative numbers keep the default.
    if (ok && seconds > 0 && seconds <= 24 * 3600)
        configuration.commandTimeout = std::chrono::seconds(seconds);
    configuration.sshControlDirectory = SshSharing::defaultDirectory();
    // Lets the snapshot ask for the teammate name at each use, while its other fields stay as read
    // here.
    configuration.settings = this;
    return configuration;
}

QString VekSettings::teammate() const {
    // Trimmed on reading because setTeammate() stores the name as given and the file can be edited
    // by hand; a blank name counts as unset.
    const QString stored = text(SettingsKey::teammate).trimmed();
    return stored.isEmpty() ? defaultTeammate() : stored;
}

void VekSettings::setTeammate(const QString& name) {
    m_store->setValue(SettingsKey::teammate, name);
    // Without this, QSettings would write the change at some later time, and another program could
    // still read the old name.
    m_store->sync();
}

std::optional<StoredRelay> VekSettings::relay() const {
    // Taken as stored: the address was checked when it was saved.
    QSettings& settings = current();
    const QString address = settings.value(SettingsKey::relayURL).toString();
    // Strict parsing rejects a malformed address where the tolerant mode would try to repair it.
    // relay() is then absent although hasRelayAddress() still says true.
    const QUrl url(address, QUrl::StrictMode);
    if (address.isEmpty() || !url.isValid())
        return std::nullopt;
    return StoredRelay{url, settings.value(SettingsKey::relayCertificatePin).toString()};
}

QString VekSettings::relayURL() const {
    return text(SettingsKey::relayURL);
}

bool VekSettings::hasRelayAddress() const {
    return !relayURL().isEmpty();
}

void VekSettings::setRelay(const QString& address, const QString& certificatePin) {
    m_store->setValue(SettingsKey::relayURL, address);
    // The old pin has to go when the new relay has none, or it would be checked against the wrong
    // certificate.
    if (certificatePin.isEmpty())
        m_store->remove(SettingsKey::relayCertificatePin);
    else
        m_store->setValue(SettingsKey::relayCertificatePin, certificatePin);
    m_store->sync();
    // Emitted after the sync, so that whatever a listener sets off finds address and pin in the
    // file.
    Q_EMIT relayChanged();
}

void VekSettings::forgetRelay() {
    m_store->remove(SettingsKey::relayURL);
    m_store->remove(SettingsKey::relayCertificatePin);
    m_store->sync();
    Q_EMIT relayChanged();
}

QString VekSettings::branch() const {
    return text(SettingsKey::branch);
}

void VekSettings::setBranch(const QString& branch) {
    m_store->setValue(SettingsKey::branch, branch);
    m_store->sync();
}

QStringList VekSettings::recentBranches() const {
    return current().value(SettingsKey::recentBranches).toStringList();
}

// Replaces the whole list as given; order, length and duplicates are the caller's concern.
void VekSettings::setRecentBranches(const QStringList& branches) {
    m_store->setValue(SettingsKey::recentBranches, branches);
    m_store->sync();
}

QString VekSettings::appName() const {
    return text(SettingsKey::appName);
}

QString VekSettings::hostLabel() const {
    return text(SettingsKey::hostLabel);
}

bool VekSettings::notificationsEnabled() const {
    // QVariant reads "false", "0" and an empty text as false and any other text as true, so a
    // handwritten "no" leaves notifications on.
    return current().value(SettingsKey::notifications, SettingDefault::notifications).toBool();
}

QString VekSettings::keychainService() const {
    return text(SettingsKey::keychainService).trimmed();
}

QString VekSettings::updateFeedURL() const {
    return text(SettingsKey::updateFeedURL).trimmed();
}

// Gives the raw texts, not the values in effect: an unset host is empty here, not the default, and
// a refused port appears as it was typed rather than as 0.
EditableSettings VekSettings::editable() const {
    QSettings& settings = current();
    EditableSettings stored;
    stored.host = settings.value(SettingsKey::host).toString();
    stored.teammate = settings.value(SettingsKey::teammate).toString();
    stored.localPort = settings.value(SettingsKey::localPort).toString();
    stored.notifications = notificationsEnabled();
    stored.appName = settings.value(SettingsKey::appName).toString();
    stored.hostLabel = settings.value(SettingsKey::hostLabel).toString();
    return stored;
}

// The port text is not checked here; configuration() judges it on the next read. The signal comes
// once for the whole set, even when nothing differs from before.
void VekSettings::storeEditable(const EditableSettings& texts) {
    storeText(SettingsKey::host, texts.host);
    storeText(SettingsKey::teammate, texts.teammate);
    storeText(SettingsKey::localPort, texts.localPort);
    // Stored even when false, since removing the key would bring the default back.
    m_store->setValue(SettingsKey::notifications, texts.notifications);
    storeText(SettingsKey::appName, texts.appName);
    storeText(SettingsKey::hostLabel, texts.hostLabel);
    m_store->sync();
    Q_EMIT edited();
}
