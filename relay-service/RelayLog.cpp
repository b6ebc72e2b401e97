/*
 * Writes time-stamped lines and holds back floods by counting what goes past a share per minute.
 * The public methods take the one mutex, write the counts that are due and then their own line;
 * the private writers expect the mutex to be held. Refusals share one minute, while each device
 * has its own.
 */
#include "relay-service/RelayLog.h"

#include <ctime>

RelayLog::RelayLog(std::FILE* sink)
    : m_sink(sink) {}

RelayLog::~RelayLog() {
    std::lock_guard lock(m_mutex);
    writeUnlogged();
    // Nothing follows the destructor, so counts of minutes still running are written too.
    writeDevicesUnlogged(Clock::now(), true);
}

void RelayLog::line(const std::string& text) {
    std::lock_guard lock(m_mutex);
    // This resets the count but not the minute's share, so refusals past it go on being counted.
    writeUnlogged();
    writeDevicesUnlogged(Clock::now(), false);
    write(text);
}

void RelayLog::device(std::int64_t device, const std::string& text) {
    std::lock_guard lock(m_mutex);
    const auto now = Clock::now();
    // Counts go out before admit(), which restarts a minute without clearing unlogged; otherwise
    // the old minute's count would run into the new one's.
    writeUnlogged();
    writeDevicesUnlogged(now, false);
    if (m_devices[device].admit(now, deviceLinesPerMinute))
        write(text);
    else
        m_devicesHeldBack.insert(device);
    // A device's entry goes once its minute is over and nothing of it is held back; looked
    // at once a minute, so that a line costs no more with many devices.
    if (m_devices.size() > 256 && now - m_pruned >= std::chrono::minutes(1)) {
        m_pruned = now;
        std::erase_if(m_devices, [&](const auto& entry) {
            return entry.second.isOver(now) && entry.second.unlogged == 0;
        });
    }
}

void RelayLog::writeDevicesUnlogged(Clock::time_point now, bool all) {
    for (auto it = m_devicesHeldBack.begin(); it != m_devicesHeldBack.end();) {
        Minute& minute = m_devices[*it];
        if (!all && !minute.isOver(now)) {
            ++it;
            continue;
        }
        write(std::to_string(minute.unlogged) + " more lines of device " + std::to_string(*it) +
              " in a minute, not logged one by one");
        minute.unlogged = 0;
        it = m_devicesHeldBack.erase(it);
    }
}

void RelayLog::refusal(const std::string& text) {
    std::lock_guard lock(m_mutex);
    const auto now = Clock::now();
    // Only once the minute is over: otherwise each refusal past the share would write out the
    // count of the one before it, and the flood would reach the log after all.
    if (m_refusals.isOver(now))
        writeUnlogged();
    if (m_refusals.admit(now, refusalsPerMinute))
        write(text);
}

bool RelayLog::Minute::admit(Clock::time_point now, int share) {
    if (isOver(now)) {
        start = now;
        written = 0;
    }
    // Of 65 calls in one minute with a share of 60, 60 return true and 5 are counted.
    if (written < share) {
        ++written;
        return true;
    }
    ++unlogged;
    return false;
}

void RelayLog::writeUnlogged() {
    if (m_refusals.unlogged == 0)
        return;
    write(std::to_string(m_refusals.unlogged) +
          " more refused requests without a device credential, not logged one by one");
    m_refusals.unlogged = 0;
}

void RelayLog::write(const std::string& text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // printable() turns line breaks into question marks, so outside text cannot begin a log line
    // of its own.
    std::fprintf(m_sink, "%s %s\n", stamp, printable(text).c_str());
    std::fflush(m_sink);
}

std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        // Compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
        // and be replaced too.
        if (u < 0x20 || u == 0x7f)
            c = '?';
    }
    return out;
}
