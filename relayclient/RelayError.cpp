/*
 * Sorts the failures of a relay connection into categories and words each one for the user. The
 * two factories look at a QWebSocket that has already failed: one goes by its socket error and
 * whether the transport ever connected, the other by its close code. Both end in the constructor,
 * which builds the message from category and detail.
 */
#include "relayclient/RelayError.h"

#include <QRegularExpression>
#include <QWebSocket>

namespace {
/// The HTTP status with which the relay refused the upgrade. QtWebSockets 6.4 reports it only
/// inside its error text; this is the one place that reads it there.
QString refusingStatus(const QWebSocket& socket) {
    static const QRegularExpression status(QStringLiteral("status code: (\\d{3})"));
    // Without a match this is an empty string, which leads to a refusal message that names no
    // status.
    return status.match(socket.errorString()).captured(1);
}

/// A text from the relay, made fit to show: control characters become spaces.
QString shownReason(QString reason) {
    // Format characters include the invisible marks that reorder text on screen. simplified() then
    // trims the ends and joins runs of whitespace, so "no\r\nhost" becomes "no host".
    for (QChar& c : reason)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = u' ';
    return reason.simplified();
}

// Only the text without a detail gets a full stop here; a detail ends the sentence as it stands.
QString withDetail(const QString& text, const QString& detail) {
    return detail.isEmpty() ? text + u'.' : text + QStringLiteral(": ") + detail;
}
} // namespace

// The base class is initialized first, so messageFor() reads the detail before it is moved into
// the member.
RelayError::RelayError(Category category, QString detail)
    : PlatformError(messageFor(category, detail))
    , m_category(category)
    , m_detail(std::move(detail)) {}

QString RelayError::messageFor(Category category, const QString& detail) {
    switch (category) {
    case Category::CredentialRefused:
        return QStringLiteral("This computer's access to the relay was revoked or has expired. "
                              "Join again with a new invitation code.");
    case Category::Refused:
        return detail.isEmpty()
                   ? QStringLiteral("The relay refused the connection.")
                   : QStringLiteral("The relay refused the connection (HTTP status %1).")
                         .arg(detail);
    case Category::Tls:
        return withDetail(QStringLiteral("No secure connection to the relay could be made"),
                          detail);
    case Category::CertificateChanged:
        return QStringLiteral("The relay's certificate has changed. Ask your relay's owner for "
                              "a new invitation.");
    case Category::Unreachable:
        return withDetail(QStringLiteral("The relay could not be reached"), detail);
    case Category::TimedOut:
        return QStringLiteral("The request timed out.");
    case Category::Lost:
        return QStringLiteral("The network connection was lost.");
    case Category::Unreadable:
        return detail.isEmpty() ? VekError::invalidResponse().description() : detail;
    case Category::HostUnavailable:
        return withDetail(QStringLiteral("The relay could not get an answer from the build host"),
                          detail);
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // about a category that has no text.
    return QString();
}

RelayError RelayError::openingFailed(const QWebSocket& socket, bool transportConnected) {
    const QAbstractSocket::SocketError error = socket.error();
    // The connection stood and no socket failure came: the relay answered the upgrade with
    // something other than 101.
    if (transportConnected && (error == QAbstractSocket::UnknownSocketError ||
                               error == QAbstractSocket::ConnectionRefusedError)) {
        // A 401 gives CredentialRefused, a 503 gives Refused with "503" as its detail, and an
        // unknown status gives Refused with none.
        const QString status = refusingStatus(socket);
        return status == QLatin1String("401") ? RelayError(Category::CredentialRefused)
                                              : RelayError(Category::Refused, status);
    }
    switch (error) {
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return RelayError(Category::Tls, socket.errorString());
    case QAbstractSocket::SocketTimeoutError:
        return RelayError(Category::TimedOut);
    case QAbstractSocket::RemoteHostClosedError:
        return RelayError(transportConnected ? Category::Lost : Category::Unreachable,
                          transportConnected ? QString() : socket.errorString());
    // A ConnectionRefusedError lands here when the transport never connected.
    default:
        return RelayError(Category::Unreachable, socket.errorString());
    }
}

RelayError RelayError::endedEarly(const QWebSocket& socket) {
    // Code 1006 is set locally when the connection drops without a close frame. A normal close
    // (1000) counts as lost too, since no reply came before it.
    if (socket.closeCode() == QWebSocketProtocol::CloseCodeAbnormalDisconnection ||
        socket.closeCode() == QWebSocketProtocol::CloseCodeNormal)
        return RelayError(Category::Lost);
    // The relay says why it gave no reply: the build host, or the host tool, failed it.
    if (socket.closeCode() == QWebSocketProtocol::CloseCodeDatatypeNotSupported ||
        socket.closeCode() == QWebSocketProtocol::CloseCodeWrongDatatype)
        return RelayError(Category::Unreadable, shownReason(socket.closeReason()));
    if (socket.closeCode() == QWebSocketProtocol::CloseCodeBadOperation)
        return RelayError(Category::HostUnavailable, shownReason(socket.closeReason()));
    return RelayError(Category::Lost);
}
