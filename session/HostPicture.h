#pragma once

#include "core/HostResponse.h"
#include "session/OwnJob.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

/// What the build host said in its last status reply: its jobs, the user's own job among them,
/// how many previews it runs at once and what it calls itself and its app; or, while it cannot
/// be asked, why not. Each part notifies only when it changes.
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
    /// What the host calls itself and the app it builds; empty where it does not say.
    const QString& label() const { return m_label; }
    const QString& appName() const { return m_appName; }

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
    /// The label and the app's name were taken up afresh (from a reply, or cleared), whether
    /// they changed or not: the names the team sees may follow the settings as well.
    void namesTaken();
    void previewExpiring(const QString& branch);

private:
    void setNames(QString label, QString appName);

    QList<HostJob> m_jobs;
    std::optional<HostJob> m_myJob;
    std::optional<qint64> m_hostSlots;
    QString m_unavailableReason;
    QString m_label;
    QString m_appName;
    ExpiryWarning m_expiryWarning;
};
