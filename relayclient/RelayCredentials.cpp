#include "relayclient/RelayCredentials.h"

#include "core/LaterPtr.h"
#include "core/SignalLatch.h"
#include "core/VekConfiguration.h"
#include "core/VekError.h"
#include "core/VekSettings.h"
#include "relayclient/CertificatePin.h"
#include "relayclient/Redemption.h"
#include "relayclient/RelayError.h"
#include "relayclient/RelayPinCheck.h"
#include "relayclient/SecretStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QUrl>

#include <QCoroNetworkReply>

namespace {
constexpr qsizetype minimumTokenLength = 16;

/// Counts user-perceived characters, so that a letter with combining marks or an emoji counts
/// once.
qsizetype graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

/// Whether `address` (already trimmed) is an http or https address with a host. The scheme is
/// compared as written: QUrl would lower-case it.
bool isRelayAddress(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return false;
    const QStringView written = QStringView(address).left(url.scheme().size());
    if (written != u"https" && written != u"http")
        return false;
    return !url.host().isEmpty();
}

std::optional<QString> decodeUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

/// Whether the reply ended without an HTTP response to judge: the connection, the proxy or the
/// protocol failed, or the exchange was aborted or timed out.
bool isTransportFailure(const QNetworkReply& reply) {
    const QNetworkReply::NetworkError error = reply.error();
    if (error == QNetworkReply::NoError)
        return false;
    if (error < QNetworkReply::ContentAccessDenied) // connection and proxy failures
        return true;
    return !reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

/// Why the credential of an invitation could not be kept, and what to do; for a store that is
/// not ready.
VekError notReadyToStore(SecretStore::Readiness readiness) {
#ifdef Q_OS_MACOS
    const QString store = QStringLiteral("keychain");
#else
    const QString store = QStringLiteral("keyring");
#endif
    switch (readiness) {
    case SecretStore::Readiness::NoService:
        return VekError::configuration(QStringLiteral(
            "No keyring is running (the Secret Service is not available). Log in to a desktop "
            "session, or start gnome-keyring, then try again."));
    case SecretStore::Readiness::Locked:
        return VekError::configuration(
            QStringLiteral("The %1 is locked, so the pairing code could not be kept. Unlock it "
                           "(log in to your desktop session, or unlock it in your %1 manager), "
                           "then try again.")
                .arg(store));
    case SecretStore::Readiness::Ready:
    case SecretStore::Readiness::Failed:
        break;
    }
    return VekError::configuration(
        QStringLiteral("The %1 cannot keep the pairing code now. Unlock your %1, or set one up, "
                       "then try again.")
            .arg(store));
}

VekError invalidPin() {
    return VekError::configuration(QStringLiteral(
        "The certificate pin must be “sha256:” followed by 64 lower-case hex digits."));
}
} // namespace

RelayCredentials::RelayCredentials(SecretStore& store, VekSettings& settings,
                                   QNetworkAccessManager* network, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_settings(settings)
    , m_network(network ? network : new QNetworkAccessManager(this)) {}

void RelayCredentials::refresh(quint64 ticket, std::optional<QString> value) {
    if (ticket < m_appliedTicket)
        return;
    m_appliedTicket = ticket;
    if (m_token == value)
        return;
    m_token = std::move(value);
    Q_EMIT tokenChanged();
}

QCoro::Task<std::optional<QString>> RelayCredentials::readToken() {
    const QPointer<RelayCredentials> self(this);
    const quint64 ticket = ++m_lastTicket;
    const std::optional<QByteArray> bytes = co_await m_store.read();
    std::optional<QString> value = bytes ? decodeUtf8(*bytes) : std::nullopt;
    if (self)
        refresh(ticket, value);
    co_return value;
}

QCoro::Task<std::optional<QString>> RelayCredentials::currentToken() {
    // QCoro 0.8 moves from a non-const lvalue given to co_return: hand out copies only.
    const QPointer<RelayCredentials> self(this);
    if (m_tokenKnown)
        co_return token();
    if (m_readingCurrent) {
        SignalLatch read;
        connect(this, &RelayCredentials::currentTokenRead, &read, &SignalLatch::release);
        read.releaseWhenDestroyed(this);
        co_await read.wait();
        if (!self)
            co_return std::nullopt;
        co_return token();
    }
    m_readingCurrent = true;
    const quint64 refusals = m_refusals;
    co_await readToken();
    if (!self)
        co_return std::nullopt;
    m_readingCurrent = false;
    if (refusals == m_refusals)
        m_tokenKnown = true;
    Q_EMIT currentTokenRead();
    // What a save() that overtook the read stored wins over what the read found.
    co_return token();
}

void RelayCredentials::credentialRefused() {
    m_tokenKnown = false;
    ++m_refusals;
}

QCoro::Task<void> RelayCredentials::save(QString urlString, QString token, QString certificatePin) {
    const QString address = urlString.trimmed();
    if (!isRelayAddress(address))
        throw VekError::configuration(QStringLiteral("Enter a valid relay URL."));
    const QString credential = token.trimmed();
    if (graphemeCount(credential) < minimumTokenLength)
        throw VekError::configuration(QStringLiteral("The pairing code is too short."));
    if (!certificatePin.isEmpty() && !CertificatePin::isWellFormed(certificatePin))
        throw invalidPin();

    // The credential is replaced first and the address written only once that has worked, so a
    // failure leaves the previous address and credential together. The settings outlive this
    // object.
    VekSettings& settings = m_settings;
    const QPointer<RelayCredentials> self(this);
    const quint64 ticket = ++m_lastTicket;
    if (!co_await m_store.write(credential.toUtf8()))
        throw VekError::configuration(
            QStringLiteral("The pairing code could not be saved securely."));
    settings.setRelay(address, certificatePin);
    if (self) {
        refresh(ticket, credential);
        m_tokenKnown = true;
    }
}

QCoro::Task<void> RelayCredentials::leave() {
    // The address goes first: without it no command takes the relay, whatever the store does.
    m_settings.forgetRelay();
    const QPointer<RelayCredentials> self(this);
    const quint64 ticket = ++m_lastTicket;
    const bool removed = co_await m_store.remove();
    if (!removed)
        throw VekError::configuration(QStringLiteral(
            "The relay is forgotten, but its credential could not be removed from the keychain."));
    if (self) {
        refresh(ticket, std::nullopt);
        m_tokenKnown = true;
    }
}

QCoro::Task<void> RelayCredentials::redeem(QString code, QString at, QString certificatePin) {
    QUrl url(at.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        throw VekError::configuration(
            QStringLiteral("Tessik’s connection address is unavailable."));
    if (!certificatePin.isEmpty() && !CertificatePin::isWellFormed(certificatePin))
        throw invalidPin();
    url.setPath(QStringLiteral("/v1/invitations/redeem"));
    url.setQuery(QString());
    url.setFragment(QString());

    const QPointer<RelayCredentials> self(this);
    // An invitation is spent once redeemed: its credential must have somewhere to go first.
    const SecretStore::Readiness readiness = co_await m_store.checkWritable();
    if (!self)
        throw CancelledError();
    if (readiness != SecretStore::Readiness::Ready)
        throw notReadyToStore(readiness);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(static_cast<int>(requestTimeout.count()));
    // The request carries the invitation code: it goes to the address given and nowhere else.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    RelayPinCheck::setPin(request, certificatePin);
    if (!certificatePin.isEmpty()) {
        // A connection kept from an earlier request would skip the handshake, and with it the
        // check of the pin.
        m_network->clearConnectionCache();
    }

    const QString computer = computerDisplayName();
    const QJsonObject body{
        {QStringLiteral("code"), code.trimmed().toUpper()},
        {QStringLiteral("device_name"), computer.isEmpty() ? QStringLiteral("Mac") : computer},
    };

    // The network manager owns the reply and deletes it when it goes, with this object.
    const QPointer<QNetworkReply> reply(
        m_network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
    const auto release = qScopeGuard([&reply] {
        if (reply)
            reply->deleteLater();
    });
    const QPointer<RelayPinCheck> pinCheck = RelayPinCheck::watch(*reply);
    SignalLatch done;
    bool tooLarge = false;
    auto checkSize = [&reply, &tooLarge] {
        const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
        if (reply->bytesAvailable() > maximumReplySize ||
            (declared.isValid() && declared.toLongLong() > maximumReplySize)) {
            tooLarge = true;
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &done, checkSize);
    QObject::connect(reply, &QNetworkReply::readyRead, &done, checkSize);
    QObject::connect(reply, &QNetworkReply::finished, &done, &SignalLatch::release);
    done.releaseWhenDestroyed(reply);
    // A relay that keeps sending never lets the inactivity time-out fire; this ends it anyway.
    const bool inTime = co_await done.wait(requestTimeout);
    if (!self || !reply)
        throw CancelledError();
    if (!inTime) {
        reply->abort();
        throw PlatformError(QStringLiteral("The request timed out."));
    }
    if (tooLarge)
        throw VekError::configuration(QStringLiteral("That invitation is invalid or has expired."));
    if (pinCheck && pinCheck->certificateChanged())
        throw RelayError(RelayError::Category::CertificateChanged);
    if (isTransportFailure(*reply))
        throw PlatformError(reply->errorString());

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const std::optional<Redemption> redemption =
        status == 200 ? Redemption::decode(reply->readAll()) : std::nullopt;
    if (!redemption)
        throw VekError::configuration(QStringLiteral("That invitation is invalid or has expired."));

    VekSettings& settings = m_settings;
    co_await save(redemption->relayUrl, redemption->credential, certificatePin);
    settings.setTeammate(redemption->displayName);
}
