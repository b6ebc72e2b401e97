/*
 * Hands the caller a settings object of its own on each call.
 */
#include "VekSettings.h"

#include <QSettings>

std::unique_ptr<QSettings> vekSettings() {
    return std::make_unique<QSettings>(QStringLiteral("tessik-vek"), QStringLiteral("tessik-vek"));
}
