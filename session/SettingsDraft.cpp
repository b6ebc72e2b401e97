#include "session/SettingsDraft.h"

#include "core/VekSettings.h"

bool SettingsDraft::Problems::any() const {
    return !(host.isEmpty() && teammate.isEmpty() && localPort.isEmpty() && appName.isEmpty() &&
             hostLabel.isEmpty());
}

SettingsDraft SettingsDraft::stored(const VekSettings& settings) {
    return SettingsDraft{settings.editable()};
}

SettingsDraft::Problems SettingsDraft::problems() const {
    // The settings' own rules, as for every other way of setting them.
    Problems problems;
    problems.host = VekSettings::valueProblem(SettingsKey::host, host);
    problems.teammate = VekSettings::valueProblem(SettingsKey::teammate, teammate);
    problems.localPort = VekSettings::valueProblem(SettingsKey::localPort, localPort);
    problems.appName = VekSettings::valueProblem(SettingsKey::appName, appName);
    problems.hostLabel = VekSettings::valueProblem(SettingsKey::hostLabel, hostLabel);
    return problems;
}

void SettingsDraft::store(VekSettings& settings) const {
    settings.storeEditable(*this);
}
