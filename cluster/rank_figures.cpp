#include "cluster/rank_figures.hpp"

#include <mpi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "measure/one_core_rate.hpp"

namespace primesearch::cluster {

namespace {

// The figures as they travel: counts as 64-bit integers, times and rates as doubles, the host's
// name as characters, described to MPI field by field.
struct WireFigures {
  std::int64_t counts[6];  // processors usable, workers, divisions, candidates, primes, reached
  double rates[2];         // wall seconds, one core's divisions per second
  char host[MPI_MAX_PROCESSOR_NAME];
};

MPI_Datatype wireType() {
  static const MPI_Datatype type = [] {
    const int lengths[3] = {6, 2, MPI_MAX_PROCESSOR_NAME};
    const MPI_Aint offsets[3] = {offsetof(WireFigures, counts), offsetof(WireFigures, rates),
                                 offsetof(WireFigures, host)};
    const MPI_Datatype types[3] = {MPI_INT64_T, MPI_DOUBLE, MPI_CHAR};
    MPI_Datatype fields = MPI_DATATYPE_NULL;
    MPI_Type_create_struct(3, lengths, offsets, types, &fields);
    MPI_Datatype whole = MPI_DATATYPE_NULL;
    MPI_Type_create_resized(fields, 0, sizeof(WireFigures), &whole);
    MPI_Type_commit(&whole);
    MPI_Type_free(&fields);
    return whole;
  }();
  return type;
}

WireFigures toWire(const RankFigures& figures) {
  WireFigures wire{};
  const std::int64_t counts[6] = {figures.processorsUsable, figures.workersBesideDriver,
                                  figures.divisions,        figures.candidates,
                                  figures.primes,           figures.reached};
  std::copy(std::begin(counts), std::end(counts), wire.counts);
  wire.rates[0] = figures.wallSeconds;
  wire.rates[1] = figures.oneCoreDivisionsPerSecond;
  figures.host.copy(wire.host, sizeof wire.host - 1);
  return wire;
}

RankFigures fromWire(const WireFigures& wire) {
  return {.host = std::string(wire.host, strnlen(wire.host, sizeof wire.host)),
          .processorsUsable = wire.counts[0],
          .workersBesideDriver = wire.counts[1],
          .divisions = wire.counts[2],
          .candidates = wire.counts[3],
          .primes = wire.counts[4],
          .reached = wire.counts[5],
          .wallSeconds = wire.rates[0],
          .oneCoreDivisionsPerSecond = wire.rates[1]};
}

}  // namespace

std::size_t RankFigures::threadsDividing() const noexcept {
  return measure::threadsDividing(static_cast<std::size_t>(workersBesideDriver),
                                  static_cast<std::size_t>(processorsUsable));
}

double RankFigures::divisionsPerSecond() const noexcept {
  return wallSeconds > 0 ? static_cast<double>(divisions) / wallSeconds : 0;
}

double RankFigures::efficiencyFraction() const noexcept {
  return measure::efficiencyOf(divisionsPerSecond(), threadsDividing(), oneCoreDivisionsPerSecond);
}

std::vector<RankFigures> gatherRankFigures(const RankFigures& own, int rank, int ranks) {
  const WireFigures mine = toWire(own);
  std::vector<WireFigures> all(rank == 0 ? static_cast<std::size_t>(ranks) : 0);
  MPI_Gather(&mine, 1, wireType(), all.data(), 1, wireType(), 0, MPI_COMM_WORLD);
  std::vector<RankFigures> figures;
  for (const WireFigures& wire : all) {
    figures.push_back(fromWire(wire));
  }
  return figures;
}

JobFigures combineRanks(std::vector<RankFigures> ranks) {
  JobFigures job;
  for (const RankFigures& figures : ranks) {
    job.divisions += figures.divisions;
  }
  const auto [fastest, slowest] = std::minmax_element(
      ranks.begin(), ranks.end(), [](const RankFigures& one, const RankFigures& other) {
        return one.wallSeconds < other.wallSeconds;
      });
  if (slowest != ranks.end() && fastest->wallSeconds > 0) {
    job.wallSeconds = slowest->wallSeconds;
    job.divisionsPerSecond = static_cast<double>(job.divisions) / job.wallSeconds;
    job.imbalance = slowest->wallSeconds / fastest->wallSeconds;
  }
  job.ranks = std::move(ranks);
  return job;
}

}  // namespace primesearch::cluster
