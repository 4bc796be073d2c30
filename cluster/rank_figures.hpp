#pragma once

// What each rank did in a run, gathered at rank 0, and the whole job's figures made from them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cluster/host_share.hpp"
#include "measure/report_sections.hpp"

namespace primesearch::cluster {

struct RankFigures {
  std::string host;
  // Its part of the processors the ranks on its host may use together (host_share.hpp): those
  // its threads divide on.
  std::int64_t processorsUsable = 0;
  std::int64_t processorsAtStart = 0;  // in its affinity mask when it started
  std::int64_t fairPart = 0;           // its part had nothing bound it
  std::int64_t hostProcessors = 0;
  std::int64_t ranksOnHost = 0;
  std::int64_t binding = 0;  // a Binding
  std::int64_t workersBesideDriver = 0;
  std::int64_t divisions = 0;
  std::int64_t candidates = 0;
  std::int64_t primes = 0;
  std::int64_t reached = 0;  // the candidate where its search stopped (the limit unless stopped)
  double wallSeconds = 0;
  double oneCoreDivisionsPerSecond = 0;  // the job's, the same on every rank
  // Rank 0: the time its driver spent taking the other ranks' primes into the list, within
  // wallSeconds; 0 on the others.
  double collectingSeconds = 0;
  double cpuSeconds = 0;  // the processor time of all its threads over its search
  // Its timed checks' latency, start to send, and their wait in its channel, as the bench's.
  measure::Percentiles checkSeconds;
  measure::Percentiles channelWaitSeconds;

  // Its driver and workers, no more than the processors it may run on: on a machine shared by
  // several ranks, fewer than the processors of the machine.
  std::size_t threadsDividing() const noexcept;
  double divisionsPerSecond() const noexcept;
  double efficiencyFraction() const noexcept;
  HostShare share() const noexcept;
};

// Called by every rank with its own figures: rank 0 gets every rank's, in the order of the ranks,
// the others nothing.
std::vector<RankFigures> gatherRankFigures(const RankFigures& own, int rank, int ranks);

// One run of the whole job.
struct JobFigures {
  std::vector<RankFigures> ranks;
  double wallSeconds = 0;  // the slowest rank's
  std::int64_t divisions = 0;
  std::int64_t candidates = 0;
  std::int64_t primes = 0;  // found by the ranks, those beyond the list included
  double cpuSeconds = 0;
  std::size_t threadsDividing = 0;  // every rank's
  double divisionsPerSecond = 0;    // every rank's divisions over the slowest rank's time
  // divisionsPerSecond over (every rank's threads dividing x one core's rate)
  double efficiency = 0;
  double imbalance = 0;  // the slowest rank's time over the fastest's; 0: no time taken
};
JobFigures combineRanks(std::vector<RankFigures> ranks);

}  // namespace primesearch::cluster
