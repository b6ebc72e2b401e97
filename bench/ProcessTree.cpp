/*
 * Adds up CPU time and resident memory of process trees from /proc. The watch notes the CPU time
 * at its start, lets a thread sample memory about every 100 ms, and takes the CPU difference in
 * finish(), so the CPU figures stay 0 until then. The sampler and the owner share the atomic peak
 * and stop flag.
 */
#include "bench/ProcessTree.h"

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {
struct ProcessStat {
    pid_t parent = 0;
    /// utime + stime + cutime + cstime, in clock ticks.
    unsigned long long ticks = 0;
    /// utime + stime alone.
    unsigned long long ownTicks = 0;
};

// Returns false when the process is gone or its line has no ')'. Pass a fresh stat, because the
// ticks are added to what it holds.
bool readStat(pid_t pid, ProcessStat* stat) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text))
        return false;
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    // Skipping ") " leaves the state as the first field, which is number 3 of the line. Fields 14
    // and 15 are the process's own ticks, 16 and 17 those of reaped children. In "7 (a b) S 1
    // ...", S is field 3 and 1, the parent, field 4.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long value = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 4)
            stat->parent = pid_t(std::stol(field));
        if (index >= 14 && index <= 17) {
            value = std::stoull(field);
            stat->ticks += value;
            if (index <= 15)
                stat->ownTicks += value;
        }
        if (index == 17)
            break;
    }
    return true;
}

// Gives 0 for a process that has ended or has no VmRSS line, so it adds nothing to a sum.
long rssKiB(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

/// Every live process in the trees below `roots`, roots included, with its stat.
std::map<pid_t, ProcessStat> trees(const std::vector<pid_t>& roots) {
    std::map<pid_t, ProcessStat> all;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            // Names that are not numbers, such as "self", become 0 and are skipped.
            const pid_t pid = pid_t(std::atol(entry->d_name));
            ProcessStat stat;
            if (pid > 0 && readStat(pid, &stat))
                all.emplace(pid, stat);
        }
        ::closedir(proc);
    }
    std::map<pid_t, ProcessStat> chosen;
    for (const auto& [pid, stat] : all) {
        // Climbs from parent to parent until a root is met. The climb stops at pid 1 or at a
        // parent missing from the snapshot. Results are keyed by pid, so a process below two roots
        // counts once.
        for (pid_t walk = pid; walk > 1;) {
            if (std::find(roots.begin(), roots.end(), walk) != roots.end()) {
                chosen.emplace(pid, stat);
                break;
            }
            const auto parent = all.find(walk);
            walk = parent == all.end() ? 0 : parent->second.parent;
        }
    }
    return chosen;
}
} // namespace

ProcessTreeWatch::ProcessTreeWatch(std::vector<pid_t> roots)
    : m_roots(std::move(roots))
    , m_startCpu(cpuSecondsOf(m_roots))
    , m_startOwnCpu(ownCpuSecondsOf(m_roots)) {
    m_peakRssKiB = rssKiBOf(m_roots);
    m_sampler = std::thread([this] {
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const long now = rssKiBOf(m_roots);
            if (now > m_peakRssKiB)
                m_peakRssKiB = now;
        }
    });
}

ProcessTreeWatch::~ProcessTreeWatch() {
    finish();
}

void ProcessTreeWatch::finish() {
    // The exchange lets one call do the work; the destructor after an explicit finish() returns
    // here, and the thread is joined once.
    if (m_stop.exchange(true))
        return;
    // May wait for the sampler's current sleep of up to 100 ms. One last sample follows, to catch
    // growth since the previous one.
    m_sampler.join();
    const long now = rssKiBOf(m_roots);
    if (now > m_peakRssKiB)
        m_peakRssKiB = now;
    m_cpuSeconds = cpuSecondsOf(m_roots) - m_startCpu;
    m_ownCpuSeconds = ownCpuSecondsOf(m_roots) - m_startOwnCpu;
}

double ProcessTreeWatch::cpuSecondsOf(const std::vector<pid_t>& roots) {
    unsigned long long ticks = 0;
    for (const auto& [pid, stat] : trees(roots))
        ticks += stat.ticks;
    // Turns ticks into seconds: 250 ticks at 100 per second are 2.5.
    return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

double ProcessTreeWatch::ownCpuSecondsOf(const std::vector<pid_t>& roots) {
    unsigned long long ticks = 0;
    for (const pid_t pid : roots) {
        ProcessStat stat;
        if (readStat(pid, &stat))
            ticks += stat.ownTicks;
    }
    return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> ProcessTreeWatch::childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    // The tree also holds the parent itself and deeper descendants; comparing the parent pid
    // leaves the direct children.
    for (const auto& [pid, stat] : trees({parent}))
        if (stat.parent == parent)
            children.push_back(pid);
    return children;
}

long ProcessTreeWatch::rssKiBOf(const std::vector<pid_t>& roots) {
    long total = 0;
    for (const auto& [pid, stat] : trees(roots))
        total += rssKiB(pid);
    return total;
}
