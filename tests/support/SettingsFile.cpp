/*
 * Opens the same settings store afresh by its two names.
 */
#include "tests/support/SettingsFile.h"

std::unique_ptr<QSettings> vekSettings() {
    return std::make_unique<QSettings>(QStringLiteral("tessik-vek"), QStringLiteral("tessik-vek"));
}
