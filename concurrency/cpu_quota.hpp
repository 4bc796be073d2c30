#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace primesearch {

// A limit on the processor time of the control group this process runs in: in each period of
// the group's scheduler, its threads together may run for `processors` periods' worth. Threads
// beyond that many processors do not divide faster; they make the group wait, throttled, until
// the next period.
struct CpuQuota {
  double processors = 0;
  std::filesystem::path file;  // the setting that gave it: cpu.max, or cpu.cfs_quota_us
  // That group's counts of throttling (cpu.stat), since the quota that binds is the group's own.
  std::filesystem::path statFile;
};

// The tightest CPU quota of the process's control group and every group above it, from cgroup v2
// (cpu.max) and the v1 cpu controller (cpu.cfs_quota_us over cpu.cfs_period_us). Every path is
// read under `root`, the directory that holds proc/self/{cgroup,mountinfo} and the cgroup mounts
// that mountinfo names ("/" on a live system; a tree of files in a test). Nothing when no group
// has a quota; a file that is missing, unreadable or malformed counts as no quota at its level.
std::optional<CpuQuota> readCpuQuota(const std::filesystem::path& root = "/");

// How often the group's quota stopped its threads: cpu.stat's counts since the group was made.
struct Throttling {
  std::int64_t periods = 0;           // scheduler periods in which the group ran
  std::int64_t throttledPeriods = 0;  // those at whose end it had used up its quota
  double throttledSeconds = 0;        // the time its threads waited for the next period
};

// Nothing when the file cannot be read or lacks the counts.
std::optional<Throttling> readThrottling(const std::filesystem::path& statFile);

// The processors the search may use: the affinity mask's, no more than the quota rounded up, and
// at least one.
struct UsableProcessors {
  std::size_t count = 1;
  std::size_t affinity = 1;
  std::optional<CpuQuota> quota;
};

UsableProcessors usableProcessors(std::size_t affinity, std::optional<CpuQuota> quota);

}  // namespace primesearch
