#include "concurrency/cpu_quota.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace primesearch {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> linesOf(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> wordsOf(std::string_view text, char separator = ' ') {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find(separator, at), text.size());
    if (end > at) {
      words.emplace_back(text.substr(at, end - at));
    }
    at = end + 1;
  }
  return words;
}

// The whole of `text` as a number; nothing for anything else, an overflow included.
std::optional<std::int64_t> numberOf(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> ratioOf(std::optional<std::int64_t> quota,
                              std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::string firstLineOf(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// cgroup v2: "max 100000" (no limit) or "200000 100000", the quota and the period.
std::optional<double> quotaOfV2Group(const fs::path& group) {
  const std::vector<std::string> words = wordsOf(firstLineOf(group / "cpu.max"));
  if (words.size() != 2) {
    return std::nullopt;
  }
  return ratioOf(numberOf(words[0]), numberOf(words[1]));
}

// The v1 cpu controller: a quota of -1 is no limit.
std::optional<double> quotaOfV1Group(const fs::path& group) {
  return ratioOf(numberOf(firstLineOf(group / "cpu.cfs_quota_us")),
                 numberOf(firstLineOf(group / "cpu.cfs_period_us")));
}

// A mount point in mountinfo has its spaces, tabs, newlines and backslashes as octal escapes.
std::string unescaped(std::string_view field) {
  std::string text;
  for (std::size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && at + 3 < field.size()) {
      int code = 0;
      bool octal = true;
      for (std::size_t digit = 1; digit <= 3; ++digit) {
        const char c = field[at + digit];
        octal = octal && c >= '0' && c <= '7';
        code = code * 8 + (c - '0');
      }
      if (octal) {
        text += static_cast<char>(code);
        at += 3;
        continue;
      }
    }
    text += field[at];
  }
  return text;
}

struct Hierarchy {
  bool unified = false;   // cgroup v2
  std::string path;       // the process's group in it, from /proc/self/cgroup
  fs::path mountPoint;    // under the root
  std::string mountRoot;  // the hierarchy's group that is mounted there
};

// The hierarchies whose groups can carry a CPU quota, with the process's group in each.
std::vector<Hierarchy> cpuHierarchies(const fs::path& root) {
  std::vector<Hierarchy> found;
  for (const std::string& line : linesOf(root / "proc/self/cgroup")) {
    // hierarchy-ID:controller-list:cgroup-path; the path may itself hold colons.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      continue;
    }
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      found.push_back({.unified = true, .path = path, .mountPoint = {}, .mountRoot = {}});
    } else {
      const std::vector<std::string> names = wordsOf(controllers, ',');
      if (std::find(names.begin(), names.end(), "cpu") != names.end()) {
        found.push_back({.unified = false, .path = path, .mountPoint = {}, .mountRoot = {}});
      }
    }
  }
  for (const std::string& line : linesOf(root / "proc/self/mountinfo")) {
    // ID parent major:minor root mount-point options [optional fields] - type source super-options
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) {
      continue;
    }
    const std::vector<std::string> mount = wordsOf(std::string_view(line).substr(0, dash));
    const std::vector<std::string> filesystem = wordsOf(std::string_view(line).substr(dash + 3));
    if (mount.size() < 5 || filesystem.size() < 3) {
      continue;
    }
    const bool unified = filesystem[0] == "cgroup2";
    if (!unified) {
      const std::vector<std::string> options = wordsOf(filesystem[2], ',');
      if (filesystem[0] != "cgroup" ||
          std::find(options.begin(), options.end(), "cpu") == options.end()) {
        continue;
      }
    }
    for (Hierarchy& hierarchy : found) {
      if (hierarchy.unified == unified && hierarchy.mountPoint.empty()) {
        hierarchy.mountPoint = root / fs::path(unescaped(mount[4])).relative_path();
        hierarchy.mountRoot = unescaped(mount[3]);
      }
    }
  }
  std::erase_if(found, [](const Hierarchy& hierarchy) { return hierarchy.mountPoint.empty(); });
  return found;
}

// The directories of the process's group and of every group above it that the mount shows, the
// process's own last; none when the mount does not show its group (a group outside what a
// container was given, say).
std::vector<fs::path> groupLevels(const Hierarchy& hierarchy) {
  std::string_view path = hierarchy.path;
  const std::string_view mountRoot = hierarchy.mountRoot;
  if (mountRoot != "/") {
    if (path.substr(0, mountRoot.size()) != mountRoot ||
        (path.size() > mountRoot.size() && path[mountRoot.size()] != '/')) {
      return {};
    }
    path.remove_prefix(mountRoot.size());
  }
  std::vector<fs::path> levels{hierarchy.mountPoint};
  for (const fs::path& part : fs::path(path).relative_path()) {
    if (part == "..") {
      return {};
    }
    if (!part.empty() && part != ".") {
      levels.push_back(levels.back() / part);
    }
  }
  return levels;
}

}  // namespace

std::optional<CpuQuota> readCpuQuota(const fs::path& root) {
  std::optional<CpuQuota> tightest;
  try {
    for (const Hierarchy& hierarchy : cpuHierarchies(root)) {
      // A quota at any level binds every group below it.
      for (const fs::path& level : groupLevels(hierarchy)) {
        const std::optional<double> processors =
            hierarchy.unified ? quotaOfV2Group(level) : quotaOfV1Group(level);
        if (processors && (!tightest || *processors < tightest->processors)) {
          tightest = CpuQuota{.processors = *processors,
                              .file = level / (hierarchy.unified ? "cpu.max" : "cpu.cfs_quota_us"),
                              .statFile = level / "cpu.stat"};
        }
      }
    }
  } catch (const std::exception&) {
    // Out of memory reading a few short files: the quota stays what was found so far.
  }
  return tightest;
}

std::optional<Throttling> readThrottling(const fs::path& statFile) {
  std::optional<std::int64_t> periods;
  std::optional<std::int64_t> throttled;
  double seconds = 0;
  try {
    for (const std::string& line : linesOf(statFile)) {
      const std::vector<std::string> words = wordsOf(line);
      if (words.size() != 2) {
        continue;
      }
      const std::optional<std::int64_t> value = numberOf(words[1]);
      if (!value) {
        continue;
      }
      if (words[0] == "nr_periods") {
        periods = value;
      } else if (words[0] == "nr_throttled") {
        throttled = value;
      } else if (words[0] == "throttled_usec") {  // v2
        seconds = static_cast<double>(*value) * 1e-6;
      } else if (words[0] == "throttled_time") {  // v1, in nanoseconds
        seconds = static_cast<double>(*value) * 1e-9;
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!periods || !throttled) {
    return std::nullopt;
  }
  return Throttling{
      .periods = *periods, .throttledPeriods = *throttled, .throttledSeconds = seconds};
}

UsableProcessors usableProcessors(std::size_t affinity, std::optional<CpuQuota> quota) {
  UsableProcessors usable;
  usable.affinity = std::max<std::size_t>(affinity, 1);
  usable.count = usable.affinity;
  if (quota) {
    // A quota of 1.5 processors keeps two busy three quarters of the time: two threads still
    // divide faster than one.
    const double rounded = std::ceil(quota->processors);
    if (rounded < static_cast<double>(usable.count)) {
      usable.count = std::max<std::size_t>(static_cast<std::size_t>(rounded), 1);
    }
  }
  usable.quota = std::move(quota);
  return usable;
}

}  // namespace primesearch
