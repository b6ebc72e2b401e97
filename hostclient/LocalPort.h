#pragma once

#include <QString>

/// What the user reads when another program holds the local port of previews.
QString localPortInUseMessage(qint64 port);

/// True when something else listens on 127.0.0.1:`port`: binding it fails because the address
/// is in use. The port is let go at once when it could be bound.
bool isTakenOnLoopback(qint64 port);
