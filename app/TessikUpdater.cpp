/*
 * Fetches the team's update feed, compares its version with the running one and reports the
 * result. check() does the work for two callers: backgroundCheck(), run at start and from the
 * timer, which tells only of a newer version not yet announced, and interactiveCheck(), which
 * shows every outcome in a dialog. After each wait the coroutines first test a QPointer to this
 * object, since it may have been destroyed meanwhile.
 */
#include "app/TessikUpdater.h"

#include "core/Launch.h"

#include "core/LaterPtr.h"

#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QTimer>

#include <QCoroNetworkReply>

#include "core/VekSettings.h"

// A missing feedAddress becomes a function that returns an empty string, so the checks can call it
// without testing it.
TessikUpdater::TessikUpdater(QVersionNumber currentVersion, UrlOpener opener,
                             std::function<QString()> feedAddress, QObject* parent)
    : QObject(parent)
    , m_current(std::move(currentVersion))
    , m_opener(std::move(opener))
    , m_feedAddress(feedAddress ? std::move(feedAddress) : [] { return QString(); })
    , m_network(new QNetworkAccessManager(this))
    , m_timer(new QTimer(this)) {
    m_network->setCookieJar(nullptr);
    // Look every hour whether a day has passed; a sleeping computer misses no check that way.
    m_timer->setInterval(std::chrono::hours(1));
    connect(m_timer, &QTimer::timeout, this, [this] {
        if (!m_lastCheck.isValid() ||
            m_lastCheck.msecsTo(QDateTime::currentDateTimeUtc()) >= checkInterval.count())
            backgroundCheck();
    });
}

TessikUpdater::~TessikUpdater() = default;

void TessikUpdater::start() {
    // An interval under an hour, say ten minutes, would otherwise wait for the hourly tick.
    if (checkInterval < std::chrono::hours(1))
        m_timer->setInterval(checkInterval);
    m_timer->start();
    backgroundCheck();
}

QCoro::Task<> TessikUpdater::backgroundCheck() {
    if (m_feedAddress().isEmpty())
        co_return;
    QPointer<TessikUpdater> self(this);
    const UpdateCheck result = co_await check();
    if (!self)
        co_return;
    // The feed is remembered, so the same one found day after day is announced once; a failed
    // check emits nothing here.
    if (result.result == UpdateCheck::Result::NewerVersion && m_available != result.feed) {
        m_available = result.feed;
        Q_EMIT newerVersionFound(result.feed);
    }
}

QCoro::Task<UpdateCheck> TessikUpdater::check() {
    UpdateCheck outcome;
    const QString address = m_feedAddress();
    if (address.isEmpty())
        co_return outcome;
    // Failure is assumed until a feed has been parsed, so the exits below only need to add the
    // problem.
    outcome.result = UpdateCheck::Result::Unreachable;
    const QUrl url(address, QUrl::StrictMode);
    if (!UpdateFeed::isAllowedAddress(url)) {
        outcome.problem = QStringLiteral("The update feed address must start with https://.");
        Q_EMIT checked(outcome);
        co_return outcome;
    }
    // Set before the request, so an attempt that fails also counts and the timer waits a full
    // interval. An address refused above does not get here and is tried again on the next tick.
    m_lastCheck = QDateTime::currentDateTimeUtc();
    QPointer<TessikUpdater> self(this);

    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(requestTimeout.count()));
    // A redirect could lead anywhere, past the rules the feed's own address is held to.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    LaterPtr<QNetworkReply> reply(m_network->get(request));
    bool tooLarge = false;
    QNetworkReply* raw = reply.get();
    // A body of exactly maximumSize passes; a larger one is cut off while it arrives, not after.
    connect(raw, &QNetworkReply::downloadProgress, raw, [raw, &tooLarge](qint64 received, qint64) {
        if (received > UpdateFeed::maximumSize) {
            tooLarge = true;
            raw->abort();
        }
    });
    co_await qCoro(raw).waitForFinished(std::chrono::milliseconds(-1));
    if (!self)
        co_return outcome;
    // The lambda refers to tooLarge in this coroutine's frame, so it is disconnected before the
    // frame goes.
    disconnect(raw, &QNetworkReply::downloadProgress, raw, nullptr);

    const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The order matters: abort() and the timeout both give OperationCanceledError, so the size
    // flag is read first. A redirect that is not followed counts as no error, so without the
    // status test its body would be parsed as a feed.
    if (tooLarge) {
        outcome.problem = QStringLiteral("The update feed is too large.");
    } else if (status >= 300 && status < 400) {
        outcome.problem = QStringLiteral("The update feed address redirects to another one, "
                                         "which is not followed. Set “%1” to the feed's own "
                                         "address.")
                              .arg(SettingsKey::updateFeedURL);
    } else if (raw->error() != QNetworkReply::NoError) {
        outcome.problem = raw->error() == QNetworkReply::OperationCanceledError
                              ? QStringLiteral("The update feed did not answer in time.")
                              : raw->errorString();
    } else if (const auto feed = UpdateFeed::parse(raw->readAll()); !feed) {
        outcome.problem = QStringLiteral("The update feed could not be understood.");
    } else {
        outcome.feed = *feed;
        // Versions compare by number, so 1.10.0 is newer than 1.9.0; an equal or older feed counts
        // as up to date.
        outcome.result = feed->version > m_current ? UpdateCheck::Result::NewerVersion
                                                   : UpdateCheck::Result::UpToDate;
    }
    Q_EMIT checked(outcome);
    co_return outcome;
}

QString TessikUpdater::describe(const UpdateCheck& check) const {
    switch (check.result) {
    case UpdateCheck::Result::UpToDate:
        return QStringLiteral("Tessik Vek %1 is the latest version.").arg(m_current.toString());
    case UpdateCheck::Result::NewerVersion:
        return QStringLiteral("Tessik Vek %1 is available. You have version %2.")
            .arg(check.feed.version.toString(), m_current.toString());
    case UpdateCheck::Result::NoFeed:
        return QStringLiteral("Update checks are not set up. Set “%1” in %2 to your team's "
                              "update feed.")
            .arg(SettingsKey::updateFeedURL,
                 settingsFile.isEmpty() ? QStringLiteral("the settings") : settingsFile);
    case UpdateCheck::Result::Unreachable:
        return QStringLiteral("Tessik Vek could not check for updates. %1").arg(check.problem);
    }
    return {};
}

// The page's address comes from the feed, so it is held to the same rule as the feed's own; one
// that fails it opens nothing.
void TessikUpdater::openDownloadPage(const UpdateFeed& feed) const {
    if (UpdateFeed::isAllowedAddress(feed.downloadPage))
        launch(m_opener(feed.downloadPage), nullptr);
}

void TessikUpdater::checkInteractively(QWidget* dialogParent) {
    if (m_dialogOpen)
        return;
    interactiveCheck(dialogParent);
}

// The parent may be destroyed during the wait; the QPointer is then null and the box opens without
// a parent.
QCoro::Task<> TessikUpdater::interactiveCheck(QPointer<QWidget> parent) {
    // Set before the first wait, so a second request is ignored while the feed is still being
    // fetched, not just while the dialog shows.
    m_dialogOpen = true;
    QPointer<TessikUpdater> self(this);
    const UpdateCheck result = co_await check();
    if (!self)
        co_return;
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // A second "Check for Updates…" while the answer is shown brings up no second dialog.
    connect(box, &QDialog::finished, this, [this] { m_dialogOpen = false; });
    box->setObjectName(QStringLiteral("updateDialog"));
    box->setWindowTitle(QStringLiteral("Check for Updates"));
    box->setIcon(result.result == UpdateCheck::Result::Unreachable ? QMessageBox::Warning
                                                                   : QMessageBox::Information);
    box->setText(describe(result));
    if (result.result == UpdateCheck::Result::NewerVersion) {
        QPushButton* download =
            box->addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
        box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
        // open() returns at once and the coroutine ends, so the click handler needs its own copy
        // of the feed.
        const UpdateFeed feed = result.feed;
        connect(download, &QPushButton::clicked, this, [this, feed] { openDownloadPage(feed); });
    } else {
        box->addButton(QMessageBox::Ok);
    }
    box->open();
}
