#pragma once

#include "app/UpdateFeed.h"
#include "desktop/SystemUrlOpener.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QVersionNumber>

#include <QCoroTask>

#include <chrono>
#include <functional>

class QNetworkAccessManager;
class QTimer;
class QWidget;

/// What one update check found.
struct UpdateCheck {
    enum class Result { UpToDate, NewerVersion, NoFeed, Unreachable };

    Result result = Result::NoFeed;
    /// The feed's latest version and download page, for UpToDate and NewerVersion.
    UpdateFeed feed;
    /// Why the check failed, for Unreachable.
    QString problem;
};

/// Checks the update feed named by the `updateFeedURL` setting: once at launch and then at
/// most once a day, and whenever the user asks. It tells the user and can open the download
/// page; it never downloads or runs anything itself.
class TessikUpdater : public QObject {
    Q_OBJECT
public:
    /// `feedAddress` reads the feed address anew for every check (the app reads the setting);
    /// without it no feed is set.
    explicit TessikUpdater(QVersionNumber currentVersion, UrlOpener opener = systemUrlOpener(),
                           std::function<QString()> feedAddress = {}, QObject* parent = nullptr);
    ~TessikUpdater() override;

    QVersionNumber currentVersion() const { return m_current; }

    /// The settings file, named to the user when no feed is set.
    QString settingsFile;
    /// How long a request may go without progress before the feed counts as unreachable.
    std::chrono::milliseconds requestTimeout{15000};
    /// The least time between two background checks.
    std::chrono::milliseconds checkInterval{std::chrono::hours(24)};

    /// Starts the background checks: one now (when a feed is set), then at most daily.
    void start();

    /// Fetches the feed now.
    QCoro::Task<UpdateCheck> check();

    /// The user's "Check for Updates…": checks now and shows the result in a small dialog.
    void checkInteractively(QWidget* dialogParent = nullptr);

    /// Opens the download page of `feed` in the browser.
    void openDownloadPage(const UpdateFeed& feed) const;

    /// The last background check that found a newer version, if any.
    std::optional<UpdateFeed> available() const { return m_available; }

    /// The dialog's title and text for `check`.
    QString describe(const UpdateCheck& check) const;

Q_SIGNALS:
    /// A check found a newer version than this one.
    void newerVersionFound(const UpdateFeed& feed);
    /// A check ended, whoever started it.
    void checked(const UpdateCheck& check);

private:
    QCoro::Task<> backgroundCheck();
    QCoro::Task<> interactiveCheck(QPointer<QWidget> parent);

    QVersionNumber m_current;
    UrlOpener m_opener;
    std::function<QString()> m_feedAddress;
    QNetworkAccessManager* m_network;
    QTimer* m_timer;
    QDateTime m_lastCheck;
    std::optional<UpdateFeed> m_available;
    bool m_dialogOpen = false;
};
