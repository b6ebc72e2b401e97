/*
 * Checks the typed settings and hands them to the stored ones. problems() gathers one text for
 * each field, empty where the field passes, and any() tells whether a text was set; store() checks
 * nothing itself, so problems() has to be asked first.
 */
#include "session/SettingsDraft.h"

#include "core/PortNumber.h"
#include "core/VekConfiguration.h"
#include "core/VekSettings.h"

#include <algorithm>

namespace {
bool hasControlCharacters(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        // Line and paragraph separators have Unicode categories of their own, so the two category
        // tests would miss them.
        return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
               c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    });
}

// Trimming comes first, so "Ann\n" passes while "An\nn" is refused.
QString nameProblem(const QString& name, const QString& what) {
    return hasControlCharacters(name.trimmed())
               ? QStringLiteral("%1 cannot contain line breaks or control characters.").arg(what)
               : QString();
}
} // namespace

bool SettingsDraft::Problems::any() const {
    return !(host.isEmpty() && teammate.isEmpty() && localPort.isEmpty() && appName.isEmpty() &&
             hostLabel.isEmpty());
}

SettingsDraft SettingsDraft::stored(const VekSettings& settings) {
    return SettingsDraft{settings.editable()};
}

SettingsDraft::Problems SettingsDraft::problems() const {
    Problems problems;
    // A blank host means the default, so it is not checked as an address.
    if (!host.trimmed().isEmpty()) {
        VekConfiguration configuration;
        configuration.host = host.trimmed();
        problems.host = configuration.hostProblem();
    }
    problems.teammate = nameProblem(teammate, QStringLiteral("A teammate name"));
    const QString port = localPort.trimmed();
    if (!port.isEmpty() && !portNumber(port))
        problems.localPort = QStringLiteral("The local port must be a number from 1 to 65535.");
    problems.appName = nameProblem(appName, QStringLiteral("The app’s name"));
    problems.hostLabel = nameProblem(hostLabel, QStringLiteral("The build host’s name"));
    return problems;
}

void SettingsDraft::store(VekSettings& settings) const {
    settings.storeEditable(*this);
}
