/*
 * Reads from a sysfs tree which package, core and NUMA node each processor belongs to, then uses
 * that picture to choose the order in which processors are pinned. Small parsers turn each file or
 * directory name into a number or a list, and unreadable input becomes an empty result rather than
 * an error. readTopology builds the places in ascending processor order, which the binary search
 * in place() depends on; describe() and pinOrder() both look processors up through it. Processors
 * the tree doesn't describe still get a position in the pin order.
 */
#include "machine/topology.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

namespace primesearch::measure {

namespace {

namespace fs = std::filesystem;

// The whole text must be one non-negative number once trailing spaces and newlines are gone:
// "12\n" gives 12, while "12a", "-3", an empty text and a value too large for int give nothing.
// Refusing negatives leaves -1 free to mean unknown in the callers.
std::optional<int> numberOf(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// A file that can't be opened gives an empty string, which numberOf rejects but processorList
// accepts as an empty list.
std::string firstLineOf(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// "0-3,8,10-11" as its processors, ascending; nothing when any part is malformed.
std::optional<std::vector<int>> processorList(std::string_view text) {
  // The set puts the processors in ascending order and drops those that overlapping ranges repeat.
  std::set<int> processors;
  std::size_t at = 0;
  while (at < text.size()) {
    // The last item has no comma after it, so the end of the text stands in for one. In "0-3,8"
    // the items are "0-3" and "8"; then `at` becomes 6, past the length of 5, and the loop ends.
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view item = text.substr(at, comma - at);
    const std::size_t dash = item.find('-');
    const std::optional<int> first = numberOf(item.substr(0, dash));
    const std::optional<int> last =
        dash == std::string_view::npos ? first : numberOf(item.substr(dash + 1));
    // A range beyond any machine's processors is a damaged file, not a list to enumerate.
    if (!first || !last || *last < *first || *last - *first > 65'536) {
      return std::nullopt;
    }
    for (int processor = *first; processor <= *last; ++processor) {
      processors.insert(processor);
    }
    at = comma + 1;
  }
  return std::vector<int>(processors.begin(), processors.end());
}

// The N of a directory named prefix + N.
std::optional<int> numberAfter(const fs::path& entry, std::string_view prefix) {
  const std::string name = entry.filename().string();
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  return numberOf(std::string_view(name).substr(prefix.size()));
}

// Entries such as "cpufreq" share the prefix but have no number after it, so they are passed over.
// A missing parent gives an empty result, and an error midway ends the walk with what was found so
// far.
std::vector<std::pair<int, fs::path>> numberedDirectories(const fs::path& parent,
                                                          std::string_view prefix) {
  std::vector<std::pair<int, fs::path>> found;
  std::error_code error;
  for (fs::directory_iterator entry(parent, error), end; !error && entry != end;
       entry.increment(error)) {
    if (const std::optional<int> number = numberAfter(entry->path(), prefix)) {
      found.emplace_back(*number, entry->path());
    }
  }
  // Directory order is unspecified, and by name cpu10 would come before cpu2; sorting the pairs
  // orders them by number.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

// Needs `places` sorted by processor. The pointer is null for an unlisted processor and otherwise
// points into `places`, so it lasts only until that vector changes.
const ProcessorPlace* Topology::place(int processor) const {
  const auto found = std::lower_bound(
      places.begin(), places.end(), processor,
      [](const ProcessorPlace& place, int number) { return place.processor < number; });
  return found != places.end() && found->processor == processor ? &*found : nullptr;
}

std::string Topology::describe(int processor) const {
  const ProcessorPlace* found = place(processor);
  if (found == nullptr || found->package < 0 || found->core < 0) {
    return "";
  }
  std::string siblings;
  for (const int sibling : found->siblings) {
    siblings += (siblings.empty() ? "" : ",") + std::to_string(sibling);
  }
  return fmt::format("package {}, core {}, siblings {}", found->package, found->core, siblings);
}

Topology readTopology(const fs::path& sysRoot) {
  Topology topology;
  try {
    // Filled before the processors are walked, since each place looks its node up here.
    std::map<int, int> nodeOf;
    const auto nodes = numberedDirectories(sysRoot / "devices/system/node", "node");
    topology.numaNodes = nodes.size();
    for (const auto& [node, directory] : nodes) {
      for (const int processor :
           processorList(firstLineOf(directory / "cpulist")).value_or(std::vector<int>{})) {
        nodeOf[processor] = node;
      }
    }
    std::set<std::pair<int, int>> cores;
    std::set<int> packages;
    for (const auto& [processor, directory] :
         numberedDirectories(sysRoot / "devices/system/cpu", "cpu")) {
      const fs::path facts = directory / "topology";
      ProcessorPlace place;
      place.processor = processor;
      place.package = numberOf(firstLineOf(facts / "physical_package_id")).value_or(-1);
      place.core = numberOf(firstLineOf(facts / "core_id")).value_or(-1);
      // Older kernels name the list of a core's processors thread_siblings_list only.
      std::optional<std::vector<int>> siblings =
          processorList(firstLineOf(facts / "core_cpus_list"));
      // A missing file yields an empty list, not nullopt, so both cases have to lead to the older
      // name.
      if (!siblings || siblings->empty()) {
        siblings = processorList(firstLineOf(facts / "thread_siblings_list"));
      }
      place.siblings = siblings.value_or(std::vector<int>{});
      if (place.package < 0 && place.core < 0 && place.siblings.empty()) {
        continue;  // offline, or a system that does not say
      }
      if (const auto node = nodeOf.find(processor); node != nodeOf.end()) {
        place.node = node->second;
      }
      // Core numbers can repeat between packages, so a core is counted by its pair: core 0 of
      // package 0 and core 0 of package 1 are two cores.
      if (place.package >= 0 && place.core >= 0) {
        packages.insert(place.package);
        cores.insert({place.package, place.core});
      }
      // The sibling count has to be read before the place is moved from on the next line.
      topology.threadsPerCore = std::max(topology.threadsPerCore, place.siblings.size());
      topology.places.push_back(std::move(place));
    }
    topology.packages = packages.size();
    topology.cores = cores.size();
  } catch (const std::exception&) {
    // Out of memory reading a few short files: what was read stands.
  }
  return topology;
}

const char* nameOf(PinOrder order) {
  switch (order) {
    case PinOrder::kCompact:
      return "compact";
    case PinOrder::kSpread:
      return "spread";
    case PinOrder::kNone:
      break;
  }
  return "none";
}

// Returns the usable processors rearranged, none added or dropped. Both orders use one thread of
// each core before second threads: compact within a package before going on to the next, spread
// across all packages.
std::vector<int> pinOrder(const Topology& topology, const std::vector<int>& usable,
                          PinOrder order) {
  if (order == PinOrder::kNone) {
    return usable;
  }
  // Packages in the order of their first usable processor, and so their cores, each holding its
  // usable processors in ascending order.
  struct Core {
    std::pair<int, int> key;  // package and core; an undescribed processor keys a core of its own
    std::vector<int> processors;
  };
  struct Package {
    int id;
    std::vector<Core> cores;
  };
  std::vector<Package> packages;
  std::vector<int> sorted = usable;
  std::sort(sorted.begin(), sorted.end());
  // Counts down from -1, so undescribed processors get the keys (-1, -1), (-1, -2) and so on.
  // These never match one another or a described core, whose numbers are at least 0, and they all
  // gather in one package with id -1.
  int undescribed = -1;
  for (const int processor : sorted) {
    const ProcessorPlace* place = topology.place(processor);
    const bool known = place != nullptr && place->package >= 0 && place->core >= 0;
    const int packageId = known ? place->package : -1;
    const std::pair<int, int> key{packageId, known ? place->core : undescribed--};
    auto package = std::find_if(packages.begin(), packages.end(),
                                [packageId](const Package& p) { return p.id == packageId; });
    if (package == packages.end()) {
      package = packages.insert(packages.end(), Package{packageId, {}});
    }
    auto core = std::find_if(package->cores.begin(), package->cores.end(),
                             [&key](const Core& c) { return c.key == key; });
    if (core == package->cores.end()) {
      core = package->cores.insert(package->cores.end(), Core{key, {}});
    }
    core->processors.push_back(processor);
  }
  // Loop bounds for uneven machines: the most usable threads in a core and the most cores in a
  // package. Smaller cores and packages are skipped once they run out.
  std::size_t deepest = 0;
  std::size_t widest = 0;
  for (const Package& package : packages) {
    widest = std::max(widest, package.cores.size());
    for (const Core& core : package.cores) {
      deepest = std::max(deepest, core.processors.size());
    }
  }
  std::vector<int> ordered;
  auto take = [&ordered](const Core& core, std::size_t thread) {
    if (thread < core.processors.size()) {
      ordered.push_back(core.processors[thread]);
    }
  };
  // With package 0 holding cores {0,4} and {1,5}, and package 1 holding {2,6} and {3,7}, this
  // gives 0,1,4,5,2,3,6,7.
  if (order == PinOrder::kCompact) {
    for (const Package& package : packages) {
      for (std::size_t thread = 0; thread < deepest; ++thread) {
        for (const Core& core : package.cores) {
          take(core, thread);
        }
      }
    }
  } else {
    // The same machine gives 0,2,1,3,4,6,5,7: neighbours in the order alternate between packages,
    // and second threads wait until every core has one.
    for (std::size_t thread = 0; thread < deepest; ++thread) {
      for (std::size_t index = 0; index < widest; ++index) {
        for (const Package& package : packages) {
          if (index < package.cores.size()) {
            take(package.cores[index], thread);
          }
        }
      }
    }
  }
  return ordered;
}

}  // namespace primesearch::measure
