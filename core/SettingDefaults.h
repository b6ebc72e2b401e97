#pragma once

#include <QLatin1StringView>
#include <QtGlobal>

/// Each setting's default, where a missing or empty setting takes one. Each is spelled here
/// only; the teammate's default is worked out on the computer (defaultTeammate()).
namespace SettingDefault {
inline constexpr QLatin1StringView host{"builder@tessik-mini.local"};
inline constexpr QLatin1StringView hostCommand{"/Users/builder/.local/bin/tessik-vek-host"};
inline constexpr QLatin1StringView sshPath{"/usr/bin/ssh"};
inline constexpr qint64 localPort = 33200;
inline constexpr int commandTimeoutSeconds = 20;
inline constexpr bool notifications = true;
/// The keychain service of the app's own credential. It must stay the same across versions,
/// or stored credentials are lost.
inline constexpr QLatin1StringView keychainService{"dev.tessikvek.TessikVek.relay"};
inline constexpr QLatin1StringView appName{"Ondrel"};
inline constexpr QLatin1StringView hostLabel{"Mac mini"};
} // namespace SettingDefault
