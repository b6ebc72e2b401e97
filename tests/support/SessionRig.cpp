#include "tests/support/SessionRig.h"

#include "core/VekConfiguration.h"
#include "relayclient/ConfiguredRelayRoute.h"
#include "session/VekDeepLinkRouter.h"
#include "tests/support/CoroTest.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttp.h"

#include <QHttpServer>
#include <QSettings>
#include <QSignalSpy>

using namespace std::chrono_literals;

namespace {
QCoro::Task<bool> answered(bool shown) {
    co_return shown;
}
} // namespace

SessionRig::SessionRig(const QString& teammate) {
    vekSettings()->clear();
    vekSettings()->setValue(QStringLiteral("teammate"), teammate);
    host.setStatusReplies({QByteArrayLiteral(R"({"ok":true,"jobs":[]})")});
    credentials = std::make_unique<RelayCredentials>(store, settings);
    m_localPort = freeLoopbackPort();
    VekConfiguration configuration;
    configuration.host = QStringLiteral("builder@build-host");
    configuration.hostCommand = host.toolPath();
    configuration.sshPath = host.sshPath();
    configuration.localPort = m_localPort;
    configuration.settings = &settings;
    // A probe of the served preview gets a second, which a loaded machine may need; a refused
    // one still ends at once.
    client = std::make_unique<HostClient>(
        configuration, std::make_shared<ConfiguredRelayRoute>(*credentials),
        UrlOpener::Open([this](QUrl url) {
            opened << url;
            return answered(browserOpens);
        }),
        PreviewTimings{1s, 5ms, 3});
}

// Defined here because QHttpServer is only forward-declared in the header, and unique_ptr needs
// the full type to delete it.
SessionRig::~SessionRig() = default;

void SessionRig::retire(std::unique_ptr<SessionRig> rig,
                        std::vector<std::unique_ptr<SessionRig>>& graveyard) {
    if (!rig)
        return;
    // The client closes its end and settles while the preview server still exists; only then does
    // the server go.
    rig->client->closeLocalEnd();
    runCoro(rig->client->settle());
    rig->m_preview.reset();
    // The router is shared beyond this rig, so a handler left set would still be there for the
    // next test.
    VekDeepLinkRouter::shared().handler = nullptr;
    graveyard.push_back(std::move(rig));
}

std::unique_ptr<PreviewSession> SessionRig::makeSession() {
    return std::make_unique<PreviewSession>(*client, *credentials, settings, std::nullopt,
                                            SessionTimings{pollInterval});
}

void SessionRig::drain() {
    // A gone session cancels its loop's pause and the commands under way, which end with their
    // ssh children: once the last child is reaped, what it ran for has ended too.
    spinUntil([] { return countChildProcesses() == 0; });
    QCoreApplication::processEvents(); // the queued wakes of the cancelled pauses
}

bool SessionRig::servePreview() {
    m_preview = std::make_unique<QHttpServer>();
    return servePage(*m_preview, "preview", m_localPort) == m_localPort;
}

bool SessionRig::reach(PreviewSession& session, const QByteArray& status, SessionPhase::Kind kind) {
    host.setStatusReplies({status});
    // Every status load under way before the refresh lands before the session's commands
    // settle, so none of the earlier replies can arrive after this returns.
    QSignalSpy settled(&session, &PreviewSession::commandsSettled);
    session.refresh();
    return spinUntil([&] { return !settled.isEmpty() && session.phase().is(kind); });
}
