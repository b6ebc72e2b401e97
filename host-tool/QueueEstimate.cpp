/*
 * Estimates when builds end by replaying the queue against one builder and a limited number of
 * slots. The first pass over the jobs collects when the builder and the held slots come free; the
 * second walks the queued jobs in list order, each pushing back the builder and holding a slot
 * against those behind it.
 */
#include "host-tool/QueueEstimate.h"

#include <QCryptographicHash>

#include <algorithm>

namespace QueueEstimate {

QString recipeOf(const HostToolConfig& config) {
    // The newlines keep fields apart, so moving text from the end of one to the start of the next
    // changes the hash.
    const QByteArray text =
        (config.repository + u'\n' + config.build + u'\n' + config.launch).toUtf8();
    return QString::fromLatin1(
        QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().left(32));
}

std::optional<qint64> median(QList<qint64> durations) {
    if (durations.isEmpty())
        return std::nullopt;
    std::sort(durations.begin(), durations.end());
    const qsizetype middle = durations.size() / 2;
    if (durations.size() % 2 == 1)
        return durations.at(middle);
    // Integer division: 10, 20, 40, 45 gives (20 + 40) / 2 = 30.
    return (durations.at(middle - 1) + durations.at(middle)) / 2;
}

QList<std::optional<qint64>> secondsLeft(const QList<Job>& jobs, std::optional<qint64> typical,
                                         int slots, qint64 idleSeconds, qint64 now) {
    QList<std::optional<qint64>> left(jobs.size());
    if (!typical)
        return left;
    // When each slot frees, in seconds from now, and when the builder does.
    QList<qint64> slotFrees;
    qint64 builderFree = 0;
    for (qsizetype i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs.at(i);
        if (job.state == JobState::ready) {
            slotFrees << std::max<qint64>(0, job.seen + idleSeconds - now);
        } else if (job.building()) {
            // A build that has outrun the typical time counts as ending now, not in the past.
            builderFree = std::max<qint64>(0, *typical - (now - job.started.value_or(now)));
            left[i] = builderFree;
            slotFrees << builderFree + idleSeconds;
        }
    }
    for (qsizetype i = 0; i < jobs.size(); ++i) {
        if (jobs.at(i).state != JobState::queued)
            continue;
        // Example: one slot, typical 100, idle 60, a build started 40 seconds ago. The builder
        // frees at 60 and the slot at 120, so the first queued job starts at 120 and ends at 220.
        std::sort(slotFrees.begin(), slotFrees.end());
        qint64 start = builderFree;
        // With every slot taken it waits until enough of them free for one to be its own.
        if (slotFrees.size() >= slots)
            start = std::max(start, slotFrees.at(slotFrees.size() - slots));
        // Slots free by `start` no longer hold anyone up.
        slotFrees.removeIf([start](qint64 free) { return free <= start; });
        builderFree = start + *typical;
        left[i] = builderFree;
        slotFrees << builderFree + idleSeconds;
    }
    return left;
}

} // namespace QueueEstimate
