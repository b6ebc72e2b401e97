#include "session/BranchField.h"

#include "core/ObservedProperty.h"
#include "core/VekSettings.h"

#include <QTimer>

BranchField::BranchField(VekSettings& settings, std::chrono::milliseconds saveDelay,
                         QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_save(new QTimer(this))
    , m_name(settings.branch())
    , m_recent(settings.recentBranches()) {
    m_save->setSingleShot(true);
    m_save->setInterval(saveDelay);
    connect(m_save, &QTimer::timeout, this, &BranchField::store);
}

void BranchField::setName(const QString& name) {
    if (!writeObserved(*this, m_name, name, &BranchField::nameChanged))
        return;
    // Each change starts the wait afresh: a name being typed is written once, when it rests.
    m_save->start();
}

void BranchField::store() {
    m_settings.setBranch(m_name);
}

void BranchField::rememberBuilt() {
    constexpr qsizetype kept = 10;
    store();
    m_recent.removeAll(m_name);
    m_recent.prepend(m_name);
    while (m_recent.size() > kept)
        m_recent.removeLast();
    m_settings.setRecentBranches(m_recent);
}

void BranchField::setHostBranches(QStringList names) {
    writeObserved(*this, m_hostBranches, std::move(names), &BranchField::hostBranchesChanged);
    if (m_name.isEmpty() && !m_hostBranches.isEmpty())
        setName(m_hostBranches.first());
}
