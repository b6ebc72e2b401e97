#pragma once

#include <QWidget>

#include <chrono>
#include <functional>

class BranchPicker;
class JobListModel;
class JobListView;
class PanelHeader;
class PhaseCommands;
class PreviewSession;
class QPushButton;
class QTimer;
class QVBoxLayout;
class RelayForm;

/// The panel that opens from the tray icon: the build host's state, its simulators and build
/// queue, the branch to build, the commands of the current phase, the relay form, updates and
/// quit. A view over one session: it keeps no data of its own, each section follows the
/// session's change signals of what it shows, and every button calls a session command.
class PreviewMenu : public QWidget {
    Q_OBJECT
public:
    /// The panel's width, and its margin on every side.
    static constexpr int panelWidth = 340;
    static constexpr int margin = 14;
    /// The most lines of the status title; a longer failure is read with "Show Full Message".
    static constexpr int maximumTitleLines = 6;
    /// The least height the job list keeps when the panel is held to its height limit.
    static constexpr int minimumListHeight = 60;

    explicit PreviewMenu(PreviewSession& session, QWidget* parent = nullptr);
    ~PreviewMenu() override;

    /// What "Check for Updates…" does; without one the command is not shown. `offered`, asked
    /// each time the panel opens, hides it while it has nothing to check (no feed is set).
    void setUpdateCommand(std::function<void()> command, std::function<bool()> offered = {});
    /// What "Settings…" does; without one the entry is not shown.
    void setSettingsCommand(std::function<void()> command);
    /// What "Quit Tessik Vek" (and its shortcut) does.
    void setQuitCommand(std::function<void()> command);
    /// What "Show Log" on a failed build does; without one the button is not shown.
    void setShowLogCommand(std::function<void()> command);
    /// What closing the panel with Escape does; by default it hides the panel.
    void setCloseCommand(std::function<void()> command);

    /// The most height the panel may take (the screen's, less a margin); past it the job list
    /// scrolls. 0 means no limit.
    void setHeightLimit(int height);
    int heightLimit() const { return m_heightLimit; }

    /// The clock of the elapsed time, as whole seconds since the Unix epoch.
    void setClock(std::function<qint64()> clock);
    /// How often the elapsed time is redrawn while the panel is visible.
    void setTickInterval(std::chrono::milliseconds interval);
    bool isTicking() const;

    /// The jobs the panel lists.
    JobListModel& jobs() const { return *m_jobs; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    void buildClosingCommands(QVBoxLayout& column);
    void tick();
    void showUpdates();
    void fitHeight();
    int contentHeight();

    PreviewSession& m_session;
    std::function<void()> m_update;
    std::function<bool()> m_updateOffered;
    std::function<void()> m_settings;
    std::function<void()> m_quit;
    std::function<void()> m_close;
    int m_heightLimit = 0;
    QTimer* m_ticker;

    JobListModel* m_jobs;
    PanelHeader* m_header = nullptr;
    JobListView* m_jobList = nullptr;
    BranchPicker* m_branchPicker = nullptr;
    PhaseCommands* m_commands = nullptr;
    RelayForm* m_relayForm = nullptr;
    QPushButton* m_updates = nullptr;
    QPushButton* m_settingsButton = nullptr;
    QPushButton* m_quitButton = nullptr;
};
