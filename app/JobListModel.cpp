/*
 * Keeps a flat list of rows in step with the session. Three session signals run sync(), which asks
 * entries() for the wanted rows, removes those whose job id is gone and has place() settle the
 * rest from the top down. Views hear of single inserts, removals, moves and changes, not of a
 * reset, so they can keep what they hold for a row.
 */
#include "app/JobListModel.h"

#include "session/PreviewSession.h"

#include <QSet>

JobListModel::JobListModel(PreviewSession& session, QObject* parent)
    : QAbstractListModel(parent)
    , m_session(session) {
    for (auto changed : {&PreviewSession::jobsChanged, &PreviewSession::myJobChanged,
                         &PreviewSession::hostSlotsChanged})
        connect(&m_session, changed, this, &JobListModel::sync);
    sync();
}

int JobListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant JobListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const Entry& row = m_entries.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case TeammateRole:
        return row.job.teammate;
    case JobIdRole:
        return row.job.id;
    case BranchRole:
        return row.job.branch;
    case PositionRole:
        // A job without a position gives an invalid QVariant, not 0.
        return row.job.position ? QVariant(*row.job.position) : QVariant();
    case SymbolRole:
        return row.symbolName;
    case GroupRole:
        return int(row.group);
    case MineRole:
        return row.mine;
    default:
        return {};
    }
}

QHash<int, QByteArray> JobListModel::roleNames() const {
    return {{JobIdRole, "jobId"},       {TeammateRole, "teammate"}, {BranchRole, "branch"},
            {PositionRole, "position"}, {SymbolRole, "symbol"},     {GroupRole, "group"},
            {MineRole, "mine"}};
}

QList<JobListModel::Entry> JobListModel::entries() const {
    const StatusTexts::Workload workload = StatusTexts::workload(m_session.jobs());
    const std::optional<HostJob> mine = m_session.myJob();
    QList<Entry> rows;
    // The order of the groups here is the order of the rows, and JobListView relies on the queued
    // ones coming last.
    for (const StatusTexts::JobGroup* group : {&workload.ready, &workload.active, &workload.queued})
        for (const HostJob& job : group->jobs)
            rows.append({job, group->kind, group->symbolName, group->colour,
                         m_session.hostHasExtras() && mine && mine->id == job.id});
    return rows;
}

void JobListModel::sync() {
    const QList<Entry> wanted = entries();
    QSet<QString> ids;
    for (const Entry& row : wanted)
        ids.insert(row.job.id);
    // The jobs that went, from the bottom up so that the rows above keep their numbers.
    for (int row = int(m_entries.size()) - 1; row >= 0; --row) {
        if (ids.contains(m_entries.at(row).job.id))
            continue;
        beginRemoveRows({}, row, row);
        m_entries.removeAt(row);
        endRemoveRows();
    }
    for (int row = 0; row < wanted.size(); ++row)
        place(row, wanted.at(row));
}

// Rows above `at` are settled, so the search starts at `at`. With rows A, B, C and wanted C, A, B,
// the first call finds C at 2 and moves it to 0; the next two find A and B in place.
void JobListModel::place(int at, const Entry& wanted) {
    int found = at;
    while (found < m_entries.size() && m_entries.at(found).job.id != wanted.job.id)
        ++found;
    if (found == m_entries.size()) {
        beginInsertRows({}, at, at);
        m_entries.insert(at, wanted);
        endInsertRows();
        return;
    }
    if (found != at) {
        // The move is upwards, so `at` serves as the destination unchanged.
        beginMoveRows({}, found, found, {}, at);
        m_entries.move(found, at);
        endMoveRows();
    }
    // Checked after a move as well: a queued job that becomes active can change both its place and
    // its content.
    if (m_entries.at(at) != wanted) {
        m_entries[at] = wanted;
        Q_EMIT dataChanged(index(at), index(at));
    }
}
