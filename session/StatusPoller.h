#pragma once

#include <QObject>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

class CancelToken;

/// Loads the host's status over and over, with a pause between the end of one load and the
/// start of the next. The load itself is the owner's.
class StatusPoller : public QObject {
    Q_OBJECT
public:
    StatusPoller(std::function<QCoro::Task<>()> load, std::chrono::milliseconds interval,
                 QObject* parent = nullptr);
    ~StatusPoller() override;

    /// True while a loop runs.
    bool isRunning() const;
    /// Starts the loop afresh, ending the one that runs; its first load comes after `firstPause`.
    void start(std::chrono::milliseconds firstPause);
    /// Ends the loop: a load under way finishes, no other follows.
    void stop();

private:
    QCoro::Task<> loop(std::shared_ptr<CancelToken> run, std::chrono::milliseconds pause);

    const std::function<QCoro::Task<>()> m_load;
    const std::chrono::milliseconds m_interval;
    std::shared_ptr<CancelToken> m_run;
};
