/*
 * Converts text to a port number digit by digit.
 */
#include "core/PortNumber.h"

std::optional<quint16> portNumber(QStringView text) {
    // Five digits reach at most 99999, so `value` cannot overflow; barring a leading zero also
    // bars port 0.
    if (text.isEmpty() || text.size() > 5 || text.startsWith(u'0'))
        return std::nullopt;
    int value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    if (value > 65535)
        return std::nullopt;
    return quint16(value);
}
