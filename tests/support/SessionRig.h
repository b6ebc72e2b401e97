#pragma once

#include "core/VekSettings.h"
#include "hostclient/HostClient.h"
#include "tests/support/MemorySecretStore.h"
#include "relayclient/RelayCredentials.h"
#include "session/PreviewSession.h"
#include "tests/support/ScriptedHost.h"

#include <QList>
#include <QUrl>

#include <chrono>
#include <memory>
#include <vector>

class QHttpServer;

/// A real session and host client in front of a scripted host: what the app's views and
/// notifications are tested against. Settings are cleared, with `teammate` set.
///
/// A client may still finish work after its test (a status load the test did not wait for):
/// keep a used rig alive until the test program ends instead of destroying it (retire()).
class SessionRig {
public:
    explicit SessionRig(const QString& teammate);
    ~SessionRig();

    VekSettings settings;
    ScriptedHost host;
    MemorySecretStore store;
    std::unique_ptr<RelayCredentials> credentials;
    std::unique_ptr<HostClient> client;
    /// The addresses the client opened in the "browser".
    QList<QUrl> opened;
    /// Whether the system's opener says it showed them (false: no browser could be started).
    bool browserOpens = true;

    /// How often the sessions of a rig poll once started: often, so that the loop of a session
    /// that a test has destroyed notices soon and ends.
    static constexpr std::chrono::milliseconds pollInterval{100};

    /// A session over the client; it polls once asked to refresh.
    std::unique_ptr<PreviewSession> makeSession();

    /// Serves a preview at the local address, as a working forward would.
    bool servePreview();

    /// Lets `session` apply one status reply and waits until it shows `kind` and every status
    /// load started before has landed.
    bool reach(PreviewSession& session, const QByteArray& status, SessionPhase::Kind kind);

    /// Ends the rig's preview forward and keeps the rest in `graveyard`, to be destroyed with it.
    static void retire(std::unique_ptr<SessionRig> rig,
                       std::vector<std::unique_ptr<SessionRig>>& graveyard);
    /// Runs the event loop until the retired rigs' leftover work (commands under way with their
    /// ssh children, loops woken from their pause) has ended; call it last.
    static void drain();

private:
    quint16 m_localPort = 0;
    std::unique_ptr<QHttpServer> m_preview;
};
