/*
 * Writes each log line to standard error behind a UTC time stamp, with control characters replaced
 * first so that one call yields one line.
 */
#include "RelayLog.h"

#include <chrono>
#include <cstdio>
#include <ctime>

void RelayLog::line(const std::string& text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::lock_guard lock(m_mutex);
    std::fprintf(stderr, "%s %s\n", stamp, printable(text).c_str());
    std::fflush(stderr);
}

std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Without the cast, UTF-8 bytes could compare as negative and turn into `?`.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            c = '?';
    }
    return out;
}
