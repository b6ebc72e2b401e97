#pragma once

#include <QWidget>

#include <chrono>
#include <functional>

class PreviewSession;
class QPushButton;
class QTimer;

/// The command buttons of the current phase: "Build Preview" (with "Check Again" while the
/// host is unavailable, "Show Log" after a failure), "Cancel My Build" while the build is
/// queued or running, "Open My Preview", "Copy Preview Address" and "Stop My Preview" while
/// previewing.
class PhaseCommands : public QWidget {
    Q_OBJECT
public:
    /// How long "Copy Preview Address" says "Copied" after a click.
    static constexpr std::chrono::milliseconds copiedTime{1500};

    explicit PhaseCommands(PreviewSession& session, QWidget* parent = nullptr);

    /// What "Show Log" does; without one the button is not shown.
    void setShowLogCommand(std::function<void()> command);

protected:
    void changeEvent(QEvent* event) override;

private:
    void showPhase();
    void showCanStart();
    void tint();

    PreviewSession& m_session;
    std::function<void()> m_showLog;
    QPushButton* m_build;
    QPushButton* m_checkAgain;
    QPushButton* m_cancel;
    QPushButton* m_open;
    QPushButton* m_copyAddress;
    QPushButton* m_stop;
    QPushButton* m_showLogButton;
    QTimer* m_copied;
};
