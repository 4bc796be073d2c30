#pragma once

// What each rank did in a run, gathered at rank 0, and the whole job's figures made from them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace primesearch::cluster {

struct RankFigures {
  std::string host;
  std::int64_t processorsUsable = 0;  // its affinity mask's, no more than its CPU quota
  std::int64_t workersBesideDriver = 0;
  std::int64_t divisions = 0;
  std::int64_t candidates = 0;
  std::int64_t primes = 0;
  std::int64_t reached = 0;  // the candidate where its search stopped (the limit unless stopped)
  double wallSeconds = 0;
  double oneCoreDivisionsPerSecond = 0;

  // Its driver and workers, no more than the processors it may run on: on a machine shared by
  // several ranks, fewer than the processors of the machine.
  std::size_t threadsDividing() const noexcept;
  double divisionsPerSecond() const noexcept;
  double efficiencyFraction() const noexcept;
};

// Called by every rank with its own figures: rank 0 gets every rank's, in the order of the ranks,
// the others nothing.
std::vector<RankFigures> gatherRankFigures(const RankFigures& own, int rank, int ranks);

// One run of the whole job.
struct JobFigures {
  std::vector<RankFigures> ranks;
  double wallSeconds = 0;  // the slowest rank's
  std::int64_t divisions = 0;
  double divisionsPerSecond = 0;  // every rank's divisions over the slowest rank's time
  double imbalance = 0;           // the slowest rank's time over the fastest's; 0: no time taken
};
JobFigures combineRanks(std::vector<RankFigures> ranks);

}  // namespace primesearch::cluster
