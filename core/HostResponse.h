#pragma once

#include "core/JobState.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

/// One job on the build host, as the host tool reports it.
struct HostJob {
    QString id;
    QString teammate;
    QString branch;
    JobState state;
    std::optional<qint64> position;
    std::optional<qint64> port;
    std::optional<QString> message;
    std::optional<qint64> started;
    /// Our own host tool's estimate of the seconds until the job's build ends.
    std::optional<qint64> estimatedSeconds;
    /// When a ready job's preview stops for want of use, in Unix seconds.
    std::optional<qint64> expiresAt;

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
    /// How many previews the host runs at once, where the host says so.
    std::optional<qint64> slots;
    /// The last lines of a teammate's last job (reply to "log").
    std::optional<QString> log;
    /// What the build host calls itself and the app it builds, where its owner set them.
    std::optional<QString> label;
    std::optional<QString> appName;

    bool operator==(const HostResponse&) const = default;

    /// The largest document either decoder reads; a larger one is unreadable.
    static constexpr qsizetype maximumDocumentSize = 4 * 1024 * 1024;

    /// Decodes a whole document: one JSON object, with only white space around it. Members
    /// it does not know are checked and skipped, never built.
    /// On failure returns nullopt and, when `error` is given, the decoder's account of it.
    static std::optional<HostResponse> decode(QByteArrayView document, QString* error = nullptr);
    /// Decodes the member `key` of a document that is one JSON object (the relay's envelope);
    /// the envelope's other members are skipped. A missing or null member fails.
    static std::optional<HostResponse> decodeMember(QByteArrayView document, const QString& key,
                                                    QString* error = nullptr);

    /// Compact JSON with the same member names; absent members are left out.
    QByteArray toCompactJson() const;
};
