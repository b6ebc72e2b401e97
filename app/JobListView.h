#pragma once

#include <QList>
#include <QScrollArea>

#include <functional>

class JobListModel;
class JobRowWidget;
class QLabel;
class QVBoxLayout;

/// The job list of the panel: "SIMULATORS" over the ready and active jobs, then "BUILD QUEUE"
/// over the queued ones, one row widget per row of the model; a heading without rows of its
/// own is not shown, nor is a list without rows. Rows follow the model's
/// signals: a row is added, removed, moved or updated where it stands, never rebuilt with the
/// rest. It scrolls where the panel holds it below its full height.
class JobListView : public QScrollArea {
    Q_OBJECT
public:
    explicit JobListView(JobListModel& model, QWidget* parent = nullptr);

    /// The height of every row and heading, as the list would be without scrolling.
    int fullHeight() const;
    /// The clock of the rows' times, as whole seconds since the Unix epoch.
    void setClock(std::function<qint64()> clock);
    /// Redraws what changes with the time: the expiry of the user's preview, and the build
    /// times that a screen reader hears.
    void updateTimes();

Q_SIGNALS:
    /// Rows came, went or moved.
    void rowsChanged();

protected:
    void changeEvent(QEvent* event) override;

private:
    void insertRows(int first, int last);
    void removeRows(int first, int last);
    void moveRow(int from, int to);
    void changeRows(int first, int last);
    void resetRows();
    /// Puts the headings and rows in their order and shows the headings that have rows.
    void arrange();
    void tint();

    JobListModel& m_model;
    std::function<qint64()> m_clock;
    QWidget* m_block;
    QVBoxLayout* m_layout;
    QLabel* m_simulators;
    QWidget* m_queueDivider;
    QLabel* m_queueHeading;
    QList<JobRowWidget*> m_rows;
};
