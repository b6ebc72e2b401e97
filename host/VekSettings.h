#pragma once

#include <QLatin1StringView>

#include <memory>

class QSettings;

/// The app's settings store (organization and application `tessik-vek`).
std::unique_ptr<QSettings> vekSettings();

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
