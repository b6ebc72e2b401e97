#pragma once

#include "core/HostResponse.h"
#include "session/OwnJob.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

/// What the build host said in its last status reply: its jobs, the user's own job among them
/// and how many previews it runs at once; or, while it cannot be asked, why not. Each part
/// notifies only when it changes.
class HostPicture : public QObject {
    Q_OBJECT
public:
    explicit HostPicture(QObject* parent = nullptr)
        : QObject(parent) {}

    /// Every job on the host, in the host's order.
    const QList<HostJob>& jobs() const { return m_jobs; }
    /// The user's own job, if the last reply had one.
    const std::optional<HostJob>& myJob() const { return m_myJob; }
    /// Where the last reply said so.
    std::optional<qint64> hostSlots() const { return m_hostSlots; }
    /// Empty while the host answers.
    const QString& unavailableReason() const { return m_unavailableReason; }

    /// Takes up a status reply, in which the user's job is the one of `teammate`; returns it.
    std::optional<HostJob> apply(const HostResponse& reply, const QString& teammate);
    /// The host could not be asked, for `reason`; what it said before stays.
    void setUnavailable(const QString& reason);
    /// Forgets what the previous host said.
    void clear();
    /// Announces previewExpiring once for each expiry of `mine`, the user's ready preview, that
    /// comes within five minutes of `now` (Unix seconds).
    void warnOfExpiry(const std::optional<HostJob>& mine, qint64 now);

Q_SIGNALS:
    void jobsChanged();
    void myJobChanged();
    void hostSlotsChanged();
    void unavailableReasonChanged();
    void previewExpiring(const QString& branch);

private:
    QList<HostJob> m_jobs;
    std::optional<HostJob> m_myJob;
    std::optional<qint64> m_hostSlots;
    QString m_unavailableReason;
    ExpiryWarning m_expiryWarning;
};
