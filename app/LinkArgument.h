#pragma once

#include <QByteArray>
#include <QUrl>

/// The link a start of the app was given, as the URL to hand on. A port in the link's address
/// (`tessik-vek://preview:99999?branch=main`) plays no part in what a link asks for, and one
/// out of range would make the whole link unreadable, so it is left out.
QUrl linkFromArgument(const QByteArray& argument);
