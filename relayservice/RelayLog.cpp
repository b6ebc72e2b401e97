/*
 * Writes stamped lines to one sink, each flushed at once, and limits how many refusals appear
 * singly. The public methods take the lock and the private ones expect it held; each line first
 * flushes any pending count.
 */
#include "RelayLog.h"

#include <ctime>

RelayLog::RelayLog(std::FILE* sink)
    : m_sink(sink) {}

RelayLog::~RelayLog() {
    std::lock_guard lock(m_mutex);
    writeUnlogged();
}

void RelayLog::line(const std::string& text) {
    std::lock_guard lock(m_mutex);
    writeUnlogged();
    write(text);
}

void RelayLog::refusal(const std::string& text) {
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    // The minute starts at the first refusal, not on the clock: the 60th is still written, the
    // 61st only counted.
    if (m_refusalsThisMinute == 0 || now - m_minuteStart >= std::chrono::minutes(1)) {
        writeUnlogged();
        m_minuteStart = now;
        m_refusalsThisMinute = 0;
    }
    if (m_refusalsThisMinute < refusalsPerMinute) {
        ++m_refusalsThisMinute;
        write(text);
    } else {
        ++m_unlogged;
    }
}

void RelayLog::writeUnlogged() {
    if (m_unlogged == 0)
        return;
    write(std::to_string(m_unlogged) + " more refused requests without a device credential, "
                                       "not logged one by one");
    m_unlogged = 0;
}

void RelayLog::write(const std::string& text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::fprintf(m_sink, "%s %s\n", stamp, printable(text).c_str());
    std::fflush(m_sink);
}

std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Bytes from 0x80 up stay, so UTF-8 names survive; the cast keeps them from comparing as
        // negative.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            c = '?';
    }
    return out;
}
