#pragma once

#include "app/JobListModel.h"

#include <QWidget>

class ElidedLabel;
class QHBoxLayout;
class QLabel;

/// One row of the job list: symbol, teammate, the user's own mark, branch, the expiry of the
/// user's ready preview and the queue position. Updated in place when its job changes. A
/// screen reader reads it as one line with the job's state, not as its labels one by one.
class JobRowWidget : public QWidget {
    Q_OBJECT
public:
    explicit JobRowWidget(QWidget* parent = nullptr);

    void setEntry(const JobListModel::Entry& entry);
    const JobListModel::Entry& entry() const { return m_entry; }
    /// Redraws "stops in N min", and the line a screen reader hears, for the time `now` (Unix
    /// seconds).
    void updateTime(qint64 now);
    /// Tints the texts and the symbol for `palette`, the panel's.
    void tint(const QPalette& palette);

private:
    /// Creates the label `part` at `index` of the row when `wanted`, or removes it.
    void keep(QLabel*& part, bool wanted, const char* name, int index);

    JobListModel::Entry m_entry;
    qint64 m_now = 0;
    QHBoxLayout* m_layout;
    QLabel* m_symbol;
    ElidedLabel* m_teammate;
    ElidedLabel* m_branch;
    QLabel* m_own = nullptr;
    QLabel* m_expiry = nullptr;
    QLabel* m_position = nullptr;
};
