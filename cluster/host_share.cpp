#include "cluster/host_share.hpp"

#include <fmt/format.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <numeric>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "concurrency/cpu_quota.hpp"

namespace primesearch::cluster {

namespace {

cpu_set_t ownMask() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0 || CPU_COUNT(&mask) == 0) {
    CPU_ZERO(&mask);
    const unsigned reported = std::max(std::thread::hardware_concurrency(), 1U);
    for (unsigned processor = 0; processor < reported && processor < CPU_SETSIZE; ++processor) {
      CPU_SET(processor, &mask);
    }
  }
  return mask;
}

std::size_t countOf(const cpu_set_t& mask) { return static_cast<std::size_t>(CPU_COUNT(&mask)); }

bool launchedByOpenMpi() { return std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr; }

// Open MPI says in the environment of the ranks it starts whether it bound them, and passes on
// the options that choose a binding as MCA variables; a user's own setting of those variables is
// a binding asked for too.
bool boundByOpenMpiUnasked() {
  const char* bound = std::getenv("OMPI_MCA_orte_bound_at_launch");
  if (bound == nullptr || std::string_view(bound) != "1") {
    return false;
  }
  for (const char* asked :
       {"OMPI_MCA_hwloc_base_binding_policy", "OMPI_MCA_rmaps_base_mapping_policy",
        "OMPI_MCA_rmaps_base_cpus_per_rank", "OMPI_MCA_rmaps_base_cpus_per_proc"}) {
    if (std::getenv(asked) != nullptr) {
      return false;
    }
  }
  return true;
}

// The processors the rank's launcher (its parent, mpirun or Open MPI's daemon) may use, as far as
// the rank's own control group allows: the kernel narrows a mask set on a thread to its group's
// cpuset, so a thread of its own that takes the launcher's mask holds the processors the rank
// could run on had it not been bound. Nothing when either step fails.
std::optional<cpu_set_t> launcherMask() {
  cpu_set_t launcher;
  CPU_ZERO(&launcher);
  if (sched_getaffinity(getppid(), sizeof launcher, &launcher) != 0) {
    return std::nullopt;
  }
  std::optional<cpu_set_t> allowed;
  try {
    std::thread probe([&launcher, &allowed] {
      cpu_set_t taken;
      CPU_ZERO(&taken);
      if (sched_setaffinity(0, sizeof launcher, &launcher) == 0 &&
          sched_getaffinity(0, sizeof taken, &taken) == 0 && CPU_COUNT(&taken) > 0) {
        allowed = taken;
      }
    });
    probe.join();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return allowed;
}

// The CPU quota of the rank's control group, in processors (0: none), and which group set it, so
// that ranks in one group count its quota once.
struct QuotaOfRank {
  double processors = 0;
  std::uint64_t group = 0;
};

// A rank that cannot read its group's files counts as under no quota: it must still take part in
// the exchange, or the other ranks of its host would wait for it.
QuotaOfRank ownQuota() {
  try {
    if (const std::optional<CpuQuota> quota = readCpuQuota()) {
      return {.processors = quota->processors,
              .group = std::hash<std::string>{}(quota->file.string())};
    }
  } catch (const std::exception&) {
  }
  return {};
}

class Host {
 public:
  Host() {
    int worldRank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &worldRank);
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, worldRank, MPI_INFO_NULL, &comm_);
    MPI_Comm_rank(comm_, &rank_);
    MPI_Comm_size(comm_, &ranks_);
    const QuotaOfRank own = ownQuota();
    std::vector<double> processors(static_cast<std::size_t>(ranks_));
    std::vector<std::uint64_t> groups(static_cast<std::size_t>(ranks_));
    MPI_Allgather(&own.processors, 1, MPI_DOUBLE, processors.data(), 1, MPI_DOUBLE, comm_);
    MPI_Allgather(&own.group, 1, MPI_UINT64_T, groups.data(), 1, MPI_UINT64_T, comm_);
    // A rank outside any quota may use its processors whole, and so may the host's ranks.
    if (std::find(processors.begin(), processors.end(), 0.0) == processors.end()) {
      std::set<std::uint64_t> counted;
      double total = 0;
      for (std::size_t index = 0; index < groups.size(); ++index) {
        total += counted.insert(groups[index]).second ? processors[index] : 0;
      }
      quota_ = CpuQuota{.processors = total, .file = {}, .statFile = {}};
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() { MPI_Comm_free(&comm_); }

  int rank() const noexcept { return rank_; }
  int ranks() const noexcept { return ranks_; }

  std::vector<cpu_set_t> everyMask(const cpu_set_t& own) const {
    std::vector<cpu_set_t> masks(static_cast<std::size_t>(ranks_));
    MPI_Allgather(&own, sizeof own, MPI_BYTE, masks.data(), sizeof own, MPI_BYTE, comm_);
    return masks;
  }

  // Whether `own` holds on any rank of the host.
  bool anyRank(bool own) const {
    int mine = own ? 1 : 0;
    int any = 0;
    MPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_MAX, comm_);
    return any != 0;
  }

  // The processors in any of the masks, no more than the ranks' quotas together.
  std::size_t usable(const std::vector<cpu_set_t>& masks) const {
    cpu_set_t all;
    CPU_ZERO(&all);
    for (const cpu_set_t& mask : masks) {
      CPU_OR(&all, &all, &mask);
    }
    return usableProcessors(countOf(all), quota_).count;
  }

 private:
  MPI_Comm comm_ = MPI_COMM_NULL;
  int rank_ = 0;
  int ranks_ = 1;
  std::optional<CpuQuota> quota_;
};

}  // namespace

std::vector<std::size_t> divideProcessors(const std::vector<cpu_set_t>& masks, std::size_t usable) {
  std::vector<double> exact(masks.size(), 0);
  std::size_t processors = 0;
  for (std::size_t processor = 0; processor < CPU_SETSIZE; ++processor) {
    const auto holders =
        std::count_if(masks.begin(), masks.end(),
                      [processor](const cpu_set_t& mask) { return CPU_ISSET(processor, &mask); });
    if (holders == 0) {
      continue;
    }
    ++processors;
    for (std::size_t rank = 0; rank < masks.size(); ++rank) {
      exact[rank] += CPU_ISSET(processor, &masks[rank]) ? 1.0 / static_cast<double>(holders) : 0;
    }
  }
  const double scale =
      processors > 0 ? static_cast<double>(usable) / static_cast<double>(processors) : 0;
  // Sums of thirds and sevenths fall a hair short of the whole numbers they make.
  constexpr double kSlack = 1e-9;
  std::vector<std::size_t> parts(masks.size(), 0);
  std::size_t given = 0;
  for (std::size_t rank = 0; rank < masks.size(); ++rank) {
    exact[rank] *= scale;
    parts[rank] = static_cast<std::size_t>(std::floor(exact[rank] + kSlack));
    given += parts[rank];
  }
  std::vector<std::size_t> order(masks.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t one, std::size_t other) {
    const double oneLeft = exact[one] - static_cast<double>(parts[one]);
    const double otherLeft = exact[other] - static_cast<double>(parts[other]);
    return oneLeft > otherLeft + kSlack;
  });
  for (std::size_t index = 0; index < order.size() && given < usable; ++index, ++given) {
    ++parts[order[index]];
  }
  for (std::size_t& part : parts) {
    part = std::max<std::size_t>(part, 1);
  }
  return parts;
}

HostShare shareTheHost() {
  const Host host;
  const cpu_set_t own = ownMask();
  std::optional<cpu_set_t> launcher;
  if (launchedByOpenMpi()) {
    launcher = launcherMask();
  }
  // Without a launcher to compare with, the rank's own mask is all it may use.
  const cpu_set_t unbound = launcher.value_or(own);
  const std::vector<cpu_set_t> unboundMasks = host.everyMask(unbound);
  const auto index = static_cast<std::size_t>(host.rank());

  HostShare share;
  share.ranksOnHost = host.ranks();
  share.hostProcessors = host.usable(unboundMasks);
  share.processorsAtStart = countOf(own);
  share.fairPart = divideProcessors(unboundMasks, share.hostProcessors)[index];

  cpu_set_t kept = own;
  cpu_set_t within;
  CPU_AND(&within, &own, &unbound);
  const bool narrowed = countOf(within) < share.fairPart;
  const bool replaceable = launcher && boundByOpenMpiUnasked();
  // One mpirun binds all the host's ranks alike: if its binding narrowed any, every rank runs on
  // mpirun's processors, so that the parts are taken from the same processors. Otherwise Open
  // MPI's binding, which can also reach beyond mpirun's processors (to a whole package), is kept
  // within them.
  const bool anyNarrowed = host.anyRank(replaceable && narrowed);
  if (replaceable) {
    const cpu_set_t wanted = anyNarrowed ? unbound : within;
    if (!CPU_EQUAL(&wanted, &own) && sched_setaffinity(0, sizeof wanted, &wanted) == 0) {
      kept = wanted;
      share.binding = narrowed ? Binding::kReplaced : Binding::kHeld;
    }
  }
  if (share.binding == Binding::kHeld && countOf(kept) < share.fairPart) {
    share.binding = Binding::kKept;
  }
  // The parts again, over the processors the ranks now run on: ranks kept to the same few
  // processors divide those.
  const std::vector<cpu_set_t> keptMasks = host.everyMask(kept);
  const std::size_t part = divideProcessors(keptMasks, host.usable(keptMasks))[index];
  share.processors = std::max<std::size_t>(std::min(part, countOf(kept)), 1);
  return share;
}

std::optional<std::string> bindingWarning(int rank, const std::string& host,
                                          const HostShare& share) {
  if (share.binding == Binding::kHeld) {
    return std::nullopt;
  }
  const std::size_t each = std::max<std::size_t>(
      share.hostProcessors / static_cast<std::size_t>(std::max(share.ranksOnHost, 1)), 1);
  const std::string fix =
      fmt::format("mpirun --bind-to none, or --map-by ppr:{}:node:pe={}", share.ranksOnHost, each);
  const std::string bound = fmt::format(
      "rank {} on {} was bound to {} processor{}, fewer than its part ({}) of the {} that the "
      "host's {} rank{} may use",
      rank, host, share.processorsAtStart, share.processorsAtStart == 1 ? "" : "s", share.fairPart,
      share.hostProcessors, share.ranksOnHost, share.ranksOnHost == 1 ? "" : "s");
  if (share.binding == Binding::kReplaced) {
    return fmt::format(
        "{}: a binding Open MPI chose itself, so the rank ran on mpirun's processors instead, "
        "its threads on {} of them; to bind the ranks yourself: {}",
        bound, share.processors, fix);
  }
  return fmt::format(
      "{}: a binding that was asked for, which it keeps, its threads on {} "
      "processor{}; to give each rank its part: {}",
      bound, share.processors, share.processors == 1 ? "" : "s", fix);
}

}  // namespace primesearch::cluster
