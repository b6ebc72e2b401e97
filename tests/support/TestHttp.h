#pragma once

#include <QByteArray>
#include <QUrl>

/// The body of a GET of `url`, or "(no answer)" when none came in time.
QByteArray fetch(const QUrl& url);
