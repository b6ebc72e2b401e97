#pragma once

#include <atomic>
#include <sys/types.h>
#include <thread>
#include <vector>

/// What a group of processes and all their descendants cost while it was watched: the peak
/// of their summed resident memory, sampled, and the CPU time they used, children that
/// ended and were reaped included.
class ProcessTreeWatch {
public:
    /// Starts sampling the trees below `roots` (pids that are alive now).
    explicit ProcessTreeWatch(std::vector<pid_t> roots);
    ~ProcessTreeWatch();

    /// Ends the sampling; the figures below are final afterwards.
    void finish();
    double peakRssMiB() const { return double(m_peakRssKiB.load()) / 1024.0; }
    /// CPU seconds used since the watch started.
    double cpuSeconds() const { return m_cpuSeconds; }
    /// The part of cpuSeconds() that the roots used themselves, without any children.
    double ownCpuSeconds() const { return m_ownCpuSeconds; }

    /// The CPU seconds the trees have used so far, reaped children included.
    static double cpuSecondsOf(const std::vector<pid_t>& roots);
    /// The CPU seconds the roots themselves have used so far.
    static double ownCpuSecondsOf(const std::vector<pid_t>& roots);
    /// The processes whose parent is `parent` now.
    static std::vector<pid_t> childrenOf(pid_t parent);
    /// Summed resident memory of the trees, in KiB.
    static long rssKiBOf(const std::vector<pid_t>& roots);

private:
    std::vector<pid_t> m_roots;
    double m_startCpu = 0;
    double m_cpuSeconds = 0;
    double m_startOwnCpu = 0;
    double m_ownCpuSeconds = 0;
    std::atomic<long> m_peakRssKiB{0};
    std::atomic<bool> m_stop{false};
    std::thread m_sampler;
};
