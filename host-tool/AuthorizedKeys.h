#pragma once

#include <QString>
#include <QStringList>

#include <optional>

/// Lines of the build account's ~/.ssh/authorized_keys that let a key run nothing but the
/// commands for TessikVek.
namespace AuthorizedKeys {

/// The authorized_keys line for the public key `keyLine` ("ssh-ed25519 AAAA… comment") whose
/// commands run as `tool ssh-command --teammate NAME`: nothing else, no terminal, no agent, and
/// of the port forwards only those to 127.0.0.1, where previews listen. Fills `problem` and
/// returns nothing when `keyLine` is no public key or `teammate` cannot be used.
std::optional<QString> teammateLine(const QString& tool, const QString& teammate,
                                    const QString& keyLine, QString* problem);

/// The key of a public key line: its type and its base64 data, or nothing.
std::optional<QStringList> publicKey(const QString& keyLine);

} // namespace AuthorizedKeys

/// `authorize NAME KEYFILE`: appends the teammate's line for the key in KEYFILE to the
/// account's ~/.ssh/authorized_keys (made 0600, in ~/.ssh made 0700), unless the key is there.
int authorizeCommand(const QStringList& arguments);
