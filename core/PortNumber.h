#pragma once

#include <QStringView>

#include <optional>

/// The port that `text` names: plain decimal digits without a sign, blanks or a leading zero,
/// from 1 to 65535. Anything else names no port.
std::optional<quint16> portNumber(QStringView text);
