#pragma once

#include "core/SettingDefaults.h"

#include <QLatin1StringView>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

class QSettings;
struct VekConfiguration;

/// The name of every key the app keeps in its settings store. Each key is spelled here only.
namespace SettingsKey {
/// SSH destination of the build host, `user@host`.
inline constexpr QLatin1StringView host{"host"};
/// Absolute path of the host tool on the build host.
inline constexpr QLatin1StringView hostCommand{"hostCommand"};
/// Absolute path of the OpenSSH client.
inline constexpr QLatin1StringView sshPath{"sshPath"};
/// The port on this computer through which previews are opened.
inline constexpr QLatin1StringView localPort{"localPort"};
/// How long one host command over SSH may take, in whole seconds.
inline constexpr QLatin1StringView commandTimeoutSeconds{"commandTimeoutSeconds"};
/// The name under which the local user is known to the host.
inline constexpr QLatin1StringView teammate{"teammate"};
/// The relay address; with a stored credential, commands and previews go through the relay.
inline constexpr QLatin1StringView relayURL{"relayURL"};
/// The pin of the relay's certificate, stored with `relayURL`: "sha256:" and 64 hex digits.
/// Absent when the system's trust store vouches for the relay.
inline constexpr QLatin1StringView relayCertificatePin{"relayCertificatePin"};
/// The branch last chosen for a preview build.
inline constexpr QLatin1StringView branch{"branch"};
/// The branches most recently built from this computer, newest first.
inline constexpr QLatin1StringView recentBranches{"recentBranches"};
/// Whether the app shows desktop notifications.
inline constexpr QLatin1StringView notifications{"notifications"};
/// The keychain service under which the relay credential is kept; only a separate setup
/// (such as the local build host) names another one, to keep its credential apart.
inline constexpr QLatin1StringView keychainService{"keychainService"};
/// The name of the team's app in the texts ("Building Ondrel…").
inline constexpr QLatin1StringView appName{"appName"};
/// What the texts call the build host ("Mac mini unavailable").
inline constexpr QLatin1StringView hostLabel{"hostLabel"};
/// Where the app looks for news of its own updates.
inline constexpr QLatin1StringView updateFeedURL{"updateFeedURL"};
} // namespace SettingsKey


/// The relay this computer joined, as the settings hold it.
struct StoredRelay {
    QUrl url;
    /// The pin of the relay's certificate; empty when the system's trust store vouches for it.
    QString certificatePin;
};

/// The settings a user edits by hand, as the texts they wrote: empty where nothing is stored.
struct EditableSettings {
    QString host;
    QString teammate;
    QString localPort;
    bool notifications = true;
    QString appName;
    QString hostLabel;

    bool operator==(const EditableSettings&) const = default;
};

/// The app's settings store (organization and application `tessik-vek`), and the one place of
/// what a stored value must be to count; each default is in SettingDefault.
///
/// The command line and the app are separate programs on the same file: every read looks at
/// the file first, so what another program wrote since is what it answers. Writes reach the
/// file before they return. Made once by the program's main (or the test) and handed down.
class VekSettings : public QObject {
    Q_OBJECT
public:
    /// The app's own store.
    explicit VekSettings(QObject* parent = nullptr);
    /// The store in the INI file `fileName`.
    explicit VekSettings(const QString& fileName, QObject* parent = nullptr);
    ~VekSettings() override;

    /// The file the settings live in, for messages that tell the user where to set one.
    QString fileName() const;

    /// Where the build host is and how to reach it. Missing values take the defaults of
    /// VekConfiguration; a `localPort` written in any other way than the command line's port
    /// rule reads as 0, and a `commandTimeoutSeconds` that is not 1 second to a day as the
    /// default. The configuration reads the teammate name from these settings.
    VekConfiguration configuration() const;

    /// The name under which the local user is known to the host: the `teammate` setting
    /// trimmed, else the computer's name, else the login name.
    QString teammate() const;
    void setTeammate(const QString& name);

    /// The relay this computer joined: absent without a stored address or with one that is
    /// not a valid address (commands then go over SSH). A damaged pin is given as stored, so
    /// that it matches no certificate and the relay is refused rather than trusted.
    std::optional<StoredRelay> relay() const;
    /// The relay address as stored, also when relay() does not take it.
    QString relayURL() const;
    /// Whether a relay address is stored, usable or not: only then is the keychain asked for
    /// the credential, and does this computer count as joined once one is known.
    bool hasRelayAddress() const;
    /// Stores the relay's address and pin together (an empty pin removes the stored one): a pin
    /// never outlives the relay it was given for.
    void setRelay(const QString& address, const QString& certificatePin);
    /// Forgets the relay's address and pin.
    void forgetRelay();

    /// The branch last chosen for a build.
    QString branch() const;
    void setBranch(const QString& branch);
    /// The branches most recently built from this computer, newest first.
    QStringList recentBranches() const;
    void setRecentBranches(const QStringList& branches);

    /// The team's name for its app and for its build host, as stored (empty where unset).
    QString appName() const;
    QString hostLabel() const;
    /// Whether the app shows desktop notifications: yes unless the setting says otherwise.
    bool notificationsEnabled() const;
    /// The keychain service the credential is kept under, trimmed; empty for the app's own.
    QString keychainService() const;
    /// Where the app looks for news of its updates, trimmed; empty when none is set.
    QString updateFeedURL() const;

    /// The settings the user edits, as stored.
    EditableSettings editable() const;
    /// Stores each text trimmed; an empty one removes its setting, so that its default applies.
    void storeEditable(const EditableSettings& texts);

Q_SIGNALS:
    /// The relay's address or pin was stored or forgotten through this object.
    void relayChanged();
    /// Settings the user edits were stored through this object.
    void edited();

private:
    /// The store, brought up to date with the file.
    QSettings& current() const;
    QString text(QLatin1StringView key) const;
    void storeText(QLatin1StringView key, const QString& value);

    std::unique_ptr<QSettings> m_store;
};
