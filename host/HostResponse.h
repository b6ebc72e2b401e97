#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class JsonValue;

/// One job on the build host, as the host tool reports it.
struct HostJob {
    QString id;
    QString teammate;
    QString branch;
    QString state;
    std::optional<qint64> position;
    std::optional<qint64> port;
    std::optional<QString> message;
    std::optional<qint64> started;

    bool operator==(const HostJob&) const = default;
};

/// The host tool's one JSON reply to every command.
struct HostResponse {
    bool ok = false;
    std::optional<QString> message;
    std::optional<bool> running;
    std::optional<qint64> port;
    std::optional<QList<HostJob>> jobs;
    std::optional<QStringList> branches;

    bool operator==(const HostResponse&) const = default;

    /// Decodes a whole document: one JSON object, with only white space around it.
    /// On failure returns nullopt and, when `error` is given, the decoder's account of it.
    static std::optional<HostResponse> decode(const QByteArray& document, QString* error = nullptr);
    /// Decodes an already parsed value (such as a member of an enclosing relay reply).
    static std::optional<HostResponse> fromJson(const JsonValue& value, QString* error = nullptr);

    /// Compact JSON with the same member names; absent members are left out.
    QByteArray toCompactJson() const;
};
