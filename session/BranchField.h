#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

class QTimer;
class VekSettings;

/// The branch the user builds: the name typed or chosen, the branches built from this computer
/// lately, and the names the host can build. The name is written to the settings once it has
/// stopped changing, so that what the user typed outlives an end that leaves no time to save
/// (a logout's SIGTERM), and whenever store() is called.
class BranchField : public QObject {
    Q_OBJECT
public:
    /// Starts from what `settings` hold and writes back there; `saveDelay` is how long the name
    /// rests before it is written.
    BranchField(VekSettings& settings, std::chrono::milliseconds saveDelay,
                QObject* parent = nullptr);

    const QString& name() const { return m_name; }
    void setName(const QString& name);
    /// Writes the name to the settings now.
    void store();
    /// Writes the name, and puts it first among the recent branches, of which ten are kept.
    void rememberBuilt();
    /// Newest first.
    const QStringList& recent() const { return m_recent; }

    /// The branch names the host can build, in the host's order.
    const QStringList& hostBranches() const { return m_hostBranches; }
    /// Takes up the host's names; an empty name becomes the first of them.
    void setHostBranches(QStringList names);

Q_SIGNALS:
    void nameChanged();
    void hostBranchesChanged();

private:
    VekSettings& m_settings;
    QTimer* m_save;
    QString m_name;
    QStringList m_recent;
    QStringList m_hostBranches;
};
