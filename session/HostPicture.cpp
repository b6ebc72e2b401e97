#include "session/HostPicture.h"

#include "core/ObservedProperty.h"
#include "session/StatusTexts.h"

std::optional<HostJob> HostPicture::apply(const HostResponse& reply, const QString& teammate) {
    setUnavailable(QString());
    writeObserved(*this, m_hostSlots, reply.slots, &HostPicture::hostSlotsChanged);
    setNames(StatusTexts::hostGivenName(reply.label), StatusTexts::hostGivenName(reply.appName));
    writeObserved(*this, m_jobs, reply.jobs.value_or(QList<HostJob>{}), &HostPicture::jobsChanged);
    writeObserved(*this, m_myJob, ownJob(m_jobs, teammate), &HostPicture::myJobChanged);
    return m_myJob;
}

void HostPicture::setUnavailable(const QString& reason) {
    writeObserved(*this, m_unavailableReason, reason, &HostPicture::unavailableReasonChanged);
}

void HostPicture::clear() {
    m_expiryWarning.reset();
    writeObserved(*this, m_jobs, QList<HostJob>{}, &HostPicture::jobsChanged);
    writeObserved(*this, m_myJob, std::optional<HostJob>{}, &HostPicture::myJobChanged);
    writeObserved(*this, m_hostSlots, std::optional<qint64>{}, &HostPicture::hostSlotsChanged);
    setUnavailable(QString());
    setNames(QString(), QString());
}

void HostPicture::setNames(QString label, QString appName) {
    m_label = std::move(label);
    m_appName = std::move(appName);
    Q_EMIT namesTaken();
}

void HostPicture::warnOfExpiry(const std::optional<HostJob>& mine, qint64 now) {
    if (m_expiryWarning.due(mine, now))
        Q_EMIT previewExpiring(mine->branch);
}
