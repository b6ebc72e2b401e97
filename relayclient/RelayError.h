#pragma once

#include "core/VekError.h"

#include <QString>

class QWebSocket;

/// A failure on the way to the relay or through it, told apart by what went wrong. What the
/// user reads follows from the category alone, with the relay's or the platform's detail where
/// the category takes one.
class RelayError : public PlatformError {
public:
    enum class Category {
        /// The relay answered 401 before the upgrade: the credential was revoked or expired.
        CredentialRefused,
        /// The relay refused the upgrade otherwise; the detail is its HTTP status, if known.
        Refused,
        /// No secure connection could be made with the relay; the detail says why.
        Tls,
        /// A TLS failure of its own: the relay's certificate does not match the pin stored
        /// with its address, so nothing was sent to it.
        CertificateChanged,
        /// The relay could not be reached; the detail says why.
        Unreachable,
        /// The relay did not answer in time.
        TimedOut,
        /// The connection to the relay broke during the exchange.
        Lost,
        /// What the relay sent could not be read; the detail says why.
        Unreadable,
        /// The relay could not get an answer from the build host; the detail is its reason.
        HostUnavailable,
    };

    explicit RelayError(Category category, QString detail = {});

    Category category() const { return m_category; }
    QString detail() const { return m_detail; }

    static QString messageFor(Category category, const QString& detail);

    /// Why `socket` failed to open: its error, and whether the relay refused the upgrade.
    static RelayError openingFailed(const QWebSocket& socket, bool transportConnected);
    /// Why `socket` ended before the reply: the relay's close code and reason, or its error.
    static RelayError endedEarly(const QWebSocket& socket);

private:
    Category m_category;
    QString m_detail;
};
