#pragma once

#include <QObject>

class QSocketNotifier;

/// Turns SIGINT and SIGTERM into a Qt signal, through a pipe the handler may write to.
class TerminationWatcher : public QObject {
    Q_OBJECT
public:
    TerminationWatcher();

Q_SIGNALS:
    void terminationRequested();

private:
    static inline int s_pipe[2] = {-1, -1};
    QSocketNotifier* m_notifier = nullptr;
};
