/*
 * Finds the kind for the host's word in a fixed table, and keeps the word in either case.
 */
#include "core/JobState.h"

#include <array>
#include <utility>

JobState JobState::fromText(const QString& text) {
    static constexpr std::array<std::pair<Kind, QLatin1StringView>, 6> words{{
        {Kind::Queued, QLatin1StringView("queued")},
        {Kind::Fetching, QLatin1StringView("fetching")},
        {Kind::Building, QLatin1StringView("building")},
        {Kind::Launching, QLatin1StringView("launching")},
        {Kind::Ready, QLatin1StringView("ready")},
        {Kind::Failed, QLatin1StringView("failed")},
    }};
    for (const auto& [kind, word] : words) {
        if (text == word)
            return JobState(kind, text);
    }
    // Two Other states with different words compare unequal, since the text is compared too.
    return JobState(Kind::Other, text);
}

// Other counts as not running, so an unknown word never looks like a build step.
bool JobState::isRunning() const {
    return m_kind == Kind::Fetching || m_kind == Kind::Building || m_kind == Kind::Launching;
}
