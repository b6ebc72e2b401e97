#pragma once

#include <QWidget>

class PreviewSession;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;

/// The branch chooser of our own host, inside the branch menu: a filter over a scrolling list
/// of the branches, the most recently built first.
class BranchChooser : public QWidget {
    Q_OBJECT
public:
    explicit BranchChooser(PreviewSession& session, int width, QWidget* parent = nullptr);

    /// Lists the session's branches that the filter matches.
    void fill();
    /// Marks the session's current branch.
    void markCurrent();
    /// Makes the chooser ready to open: no filter, the current branch highlighted, the
    /// keyboard in the filter.
    void prepareToOpen();
    /// The height of one row of the list.
    int rowHeight() const;

Q_SIGNALS:
    /// The user picked `name`.
    void chosen(const QString& name);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void choose(QListWidgetItem* item);

    PreviewSession& m_session;
    QLineEdit* m_filter;
    QListWidget* m_list;
    /// "No branch matches", over the list while the filter leaves it empty.
    QLabel* m_noMatch;
};
