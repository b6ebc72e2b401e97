#pragma once

#include <QtGlobal>

/// Small checks against TCP ports on 127.0.0.1, in plain sockets so the tool needs no more of
/// Qt than Core.
namespace LoopbackHttp {

/// The HTTP status with which 127.0.0.1:`port` answers `GET /`, or -1 when it does not answer
/// within `timeoutMs`.
int statusOfRoot(quint16 port, int timeoutMs);

/// Whether a server could listen on 127.0.0.1:`port` now.
bool canListen(quint16 port);

} // namespace LoopbackHttp
