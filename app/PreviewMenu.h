#pragma once

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>

class ActivitySpinner;
class DisclosureButton;
class FullMessageDialog;
class QScrollArea;
class TabularLabel;
class WrappingLabel;
class PreviewSession;
class QLabel;
class QLineEdit;
class QCompleter;
class QListWidget;
class QListWidgetItem;
class QWidgetAction;
class QMenu;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;

/// The panel that opens from the tray icon: the build host's state, its simulators and build
/// queue, the branch to build, the commands of the current phase, the relay form, updates and
/// quit. A view over one session: it keeps no data of its own, rebuilds from the session's
/// change signals, and every button calls a session command.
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

    /// What "Check for Updates…" does; without one the command is not shown.
    void setUpdateCommand(std::function<void()> command);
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

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    void buildStatusLine(QVBoxLayout& column);
    void buildWorkload(QVBoxLayout& column);
    void buildBranchRow(QVBoxLayout& column);
    void buildCommands(QVBoxLayout& column);
    void buildRelayForm(QVBoxLayout& column);
    void buildClosingCommands(QVBoxLayout& column);
    void rebuild();
    void rebuildHeader();
    void rebuildDetail();
    void rebuildWorkload();
    void rebuildBranchMenu();
    /// The chooser of our own host: the branches as a scrolling list with a filter, the most
    /// recently built first.
    void rebuildBranchList();
    void fillBranchList();
    void chooseBranch(QListWidgetItem* item);
    void updateExpiry();
    void rebuildControls();
    void rebuildRelay();
    void fitHeight();
    int contentHeight();
    void rebuildFullMessage();
    void showFullMessage();
    QLabel* sectionHeading(const QString& text, const QString& name);

    PreviewSession& m_session;
    std::function<void()> m_update;
    std::function<void()> m_quit;
    std::function<void()> m_close;
    std::function<void()> m_showLog;
    std::function<qint64()> m_clock;
    int m_heightLimit = 0;
    QTimer* m_ticker;

    ActivitySpinner* m_spinner = nullptr;
    QLabel* m_statusIcon = nullptr;
    WrappingLabel* m_statusTitle = nullptr;
    TabularLabel* m_liveCount = nullptr;
    QPushButton* m_fullMessage = nullptr;
    QPointer<FullMessageDialog> m_messageDialog;
    WrappingLabel* m_detail = nullptr;
    QScrollArea* m_workloadScroll = nullptr;
    QWidget* m_workload = nullptr;
    QVBoxLayout* m_workloadLayout = nullptr;
    QWidget* m_branchRow = nullptr;
    QLineEdit* m_branchField = nullptr;
    QToolButton* m_branchButton = nullptr;
    QMenu* m_branchMenu = nullptr;
    /// Why the typed branch cannot be built, under the field.
    QLabel* m_branchProblem = nullptr;
    QCompleter* m_branchCompleter = nullptr;
    QLineEdit* m_branchFilter = nullptr;
    QListWidget* m_branchList = nullptr;
    QWidgetAction* m_branchChooser = nullptr;
    QPushButton* m_build = nullptr;
    QPushButton* m_checkAgain = nullptr;
    QPushButton* m_showLogButton = nullptr;
    QPushButton* m_copyAddress = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_open = nullptr;
    QPushButton* m_stop = nullptr;
    DisclosureButton* m_relayToggle = nullptr;
    QWidget* m_relayBody = nullptr;
    QLineEdit* m_relayField = nullptr;
    QLineEdit* m_codeField = nullptr;
    QPushButton* m_connect = nullptr;
    QWidget* m_updateDivider = nullptr;
    QPushButton* m_updates = nullptr;
    QPushButton* m_settingsButton = nullptr;
    std::function<void()> m_settings;
    QPushButton* m_quitButton = nullptr;
};
