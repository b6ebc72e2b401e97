#include "cli/ConfigCommand.h"

#include "cli/CommandLineRequest.h"
#include "cli/CommandTable.h"
#include "cli/ConsoleOutput.h"
#include "cli/TerminalText.h"
#include "core/SettingDefaults.h"
#include "core/VekConfiguration.h"
#include "core/VekSettings.h"

#include <algorithm>
#include <cstdio>

namespace {
/// What applies to `key` while nothing is stored under it, or an empty text where that is
/// worked out elsewhere: the build host may give its own name and its app's.
QString defaultValue(QLatin1StringView key) {
    if (key == SettingsKey::host)
        return SettingDefault::host;
    if (key == SettingsKey::hostCommand)
        return SettingDefault::hostCommand;
    if (key == SettingsKey::sshPath)
        return SettingDefault::sshPath;
    if (key == SettingsKey::localPort)
        return QString::number(SettingDefault::localPort);
    if (key == SettingsKey::commandTimeoutSeconds)
        return QString::number(SettingDefault::commandTimeoutSeconds);
    if (key == SettingsKey::teammate)
        return defaultTeammate();
    if (key == SettingsKey::notifications)
        return SettingDefault::notifications ? QStringLiteral("true") : QStringLiteral("false");
    return {};
}

void listSettings(const VekSettings& settings) {
    const QList<QLatin1StringView>& keys = VekSettings::userKeys();
    const qsizetype width = std::max_element(keys.begin(), keys.end(), [](auto a, auto b) {
                                return a.size() < b.size();
                            })->size();
    for (const QLatin1StringView key : keys) {
        // A hand-edited file can hold anything: shown as text, never as terminal controls.
        const QString stored = terminalText(settings.stored(key).trimmed());
        const QString fallback = terminalText(defaultValue(key));
        const QString value = !stored.isEmpty()     ? stored
                              : !fallback.isEmpty() ? fallback + QStringLiteral(" (default)")
                                                    : QStringLiteral("(not set)");
        printLine(stdout, QString(key).leftJustified(width + 2) + value);
    }
}
} // namespace

QCoro::Task<int> runConfigCommand(const CommandLineRequest& request, CommandContext& context) {
    if (request.operands.isEmpty()) {
        listSettings(context.settings);
        co_return 0;
    }
    const QString problem =
        context.settings.setUserValue(request.operands.at(0), request.operands.at(1));
    if (!problem.isEmpty()) {
        printLine(stderr, terminalText(problem)); // one line, whatever the key held
        co_return 2;
    }
    co_return 0;
}
