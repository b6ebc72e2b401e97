/*
 * Searches a port range upwards for the first number that is outside the given set and passes a
 * trial bind.
 */
#include "host-tool/PreviewPorts.h"

#include "host-tool/LoopbackHttp.h"

namespace PreviewPorts {

std::optional<quint16> pick(int first, int last, const QSet<qint64>& taken) {
    for (int port = first; port <= last; ++port)
        if (!taken.contains(port) && LoopbackHttp::canListen(static_cast<quint16>(port)))
            return static_cast<quint16>(port);
    return std::nullopt;
}

} // namespace PreviewPorts
