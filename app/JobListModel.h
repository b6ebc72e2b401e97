#pragma once

#include "core/HostResponse.h"
#include "session/StatusTexts.h"

#include <QAbstractListModel>
#include <QList>

class PreviewSession;

/// The host's jobs as the panel lists them: the ready jobs, then the active ones, then the
/// queued ones, each group in the session's order. A new status reply changes the rows in
/// place: a job that came is inserted, one that went is removed, one that changed is reported
/// as changed, and the rest are left alone.
class JobListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        JobIdRole = Qt::UserRole + 1,
        TeammateRole,
        BranchRole,
        PositionRole,
        SymbolRole,
        GroupRole,
        MineRole,
    };

    /// One row: the job, its group and whether it is the user's own.
    struct Entry {
        HostJob job;
        StatusTexts::JobGroup::Kind group = StatusTexts::JobGroup::Kind::Ready;
        QString symbolName;
        StatusTexts::ColourRole colour = StatusTexts::ColourRole::Green;
        /// The user's own job on a host that tells its slots (our own host tool).
        bool mine = false;

        bool operator==(const Entry&) const = default;
    };

    explicit JobListModel(PreviewSession& session, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const Entry& entry(int row) const { return m_entries.at(row); }

private:
    /// Brings the rows in line with the session's jobs.
    void sync();
    QList<Entry> entries() const;
    /// Makes row `at` the entry `wanted`: moved up from further down, or inserted.
    void place(int at, const Entry& wanted);

    PreviewSession& m_session;
    QList<Entry> m_entries;
};
