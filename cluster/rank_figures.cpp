/*
 * Brings the measurements of every rank to rank 0 and reduces them to figures for the whole job.
 * Each rank flattens its own figures into a fixed-size record, one gather collects the records in
 * rank order, and rank 0 unpacks them; combining them afterwards makes no MPI calls. Packing and
 * unpacking agree only by position in two arrays, so a figure added, removed or moved must change
 * in both. Ratios such as divisions per second are not sent but computed from the fields on
 * demand.
 */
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
  // These lengths size the arrays and also the MPI description below. The 12 rates are 4 single
  // values plus 2 latencies of 4 percentiles each.
  static constexpr int kCounts = 11;
  static constexpr int kRates = 12;
  std::int64_t counts[kCounts];  // in the order of RankFigures
  // wall seconds, one core's divisions per second, collecting seconds, processor seconds, then
  // the check's and the channel wait's p50, p90, p99 and maximum
  double rates[kRates];
  char host[MPI_MAX_PROCESSOR_NAME];
};

MPI_Datatype wireType() {
  // Built on the first call, which must come after MPI is initialized, then reused for the rest of
  // the process.
  static const MPI_Datatype type = [] {
    const int lengths[3] = {WireFigures::kCounts, WireFigures::kRates, MPI_MAX_PROCESSOR_NAME};
    const MPI_Aint offsets[3] = {offsetof(WireFigures, counts), offsetof(WireFigures, rates),
                                 offsetof(WireFigures, host)};
    const MPI_Datatype types[3] = {MPI_INT64_T, MPI_DOUBLE, MPI_CHAR};
    MPI_Datatype fields = MPI_DATATYPE_NULL;
    MPI_Type_create_struct(3, lengths, offsets, types, &fields);
    MPI_Datatype whole = MPI_DATATYPE_NULL;
    // A gather places rank r's record at r times the type's extent. Setting the extent to sizeof,
    // any tail padding included, makes that step match the elements of the receiving vector.
    MPI_Type_create_resized(fields, 0, sizeof(WireFigures), &whole);
    MPI_Type_commit(&whole);
    MPI_Type_free(&fields);
    return whole;
  }();
  return type;
}

WireFigures toWire(const RankFigures& figures) {
  WireFigures wire{};
  const std::int64_t counts[WireFigures::kCounts] = {figures.processorsUsable,
                                                     figures.processorsAtStart,
                                                     figures.fairPart,
                                                     figures.hostProcessors,
                                                     figures.ranksOnHost,
                                                     figures.binding,
                                                     figures.workersBesideDriver,
                                                     figures.divisions,
                                                     figures.candidates,
                                                     figures.primes,
                                                     figures.reached};
  std::copy(std::begin(counts), std::end(counts), wire.counts);
  wire.rates[0] = figures.wallSeconds;
  wire.rates[1] = figures.oneCoreDivisionsPerSecond;
  wire.rates[2] = figures.collectingSeconds;
  wire.rates[3] = figures.cpuSeconds;
  // The check's percentiles fill rates 4 to 7 and the channel wait's 8 to 11, the indices fromWire
  // reads.
  int at = 4;
  for (const measure::Percentiles* latency : {&figures.checkSeconds, &figures.channelWaitSeconds}) {
    for (const double value : {latency->p50, latency->p90, latency->p99, latency->max}) {
      wire.rates[at++] = value;
    }
  }
  // copy() adds no terminator: the last byte is left out and stays zero from the initialization
  // above, so a name too long is cut but still ends.
  figures.host.copy(wire.host, sizeof wire.host - 1);
  return wire;
}

RankFigures fromWire(const WireFigures& wire) {
  return {.host = std::string(wire.host, strnlen(wire.host, sizeof wire.host)),
          .processorsUsable = wire.counts[0],
          .processorsAtStart = wire.counts[1],
          .fairPart = wire.counts[2],
          .hostProcessors = wire.counts[3],
          .ranksOnHost = wire.counts[4],
          .binding = wire.counts[5],
          .workersBesideDriver = wire.counts[6],
          .divisions = wire.counts[7],
          .candidates = wire.counts[8],
          .primes = wire.counts[9],
          .reached = wire.counts[10],
          .wallSeconds = wire.rates[0],
          .oneCoreDivisionsPerSecond = wire.rates[1],
          .collectingSeconds = wire.rates[2],
          .cpuSeconds = wire.rates[3],
          .checkSeconds = {.p50 = wire.rates[4],
                           .p90 = wire.rates[5],
                           .p99 = wire.rates[6],
                           .max = wire.rates[7]},
          .channelWaitSeconds = {.p50 = wire.rates[8],
                                 .p90 = wire.rates[9],
                                 .p99 = wire.rates[10],
                                 .max = wire.rates[11]}};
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

// Puts the figures back in the form bindingWarning takes. The binding travelled as a plain
// integer, so it must hold the number of a Binding enumerator.
HostShare RankFigures::share() const noexcept {
  return {.ranksOnHost = static_cast<int>(ranksOnHost),
          .hostProcessors = static_cast<std::size_t>(hostProcessors),
          .processorsAtStart = static_cast<std::size_t>(processorsAtStart),
          .fairPart = static_cast<std::size_t>(fairPart),
          .processors = static_cast<std::size_t>(processorsUsable),
          .binding = static_cast<Binding>(binding)};
}

// Collective: every rank must call it. Rank 0 gets one entry per rank, at the index of that rank;
// the others get an empty vector.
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
    job.candidates += figures.candidates;
    job.primes += figures.primes;
    job.cpuSeconds += figures.cpuSeconds;
    job.threadsDividing += figures.threadsDividing();
  }
  const auto [fastest, slowest] = std::minmax_element(
      ranks.begin(), ranks.end(), [](const RankFigures& one, const RankFigures& other) {
        return one.wallSeconds < other.wallSeconds;
      });
  // With no ranks, both iterators are the end and must not be read. If the shortest time is zero,
  // the time, rate, imbalance and efficiency keep their defaults; if it is positive, so is the
  // longest, and both divisions below are sound.
  if (slowest != ranks.end() && fastest->wallSeconds > 0) {
    job.wallSeconds = slowest->wallSeconds;
    // The job lasts as long as its slowest rank, so this is not the sum of the ranks' rates: 600
    // divisions in 2 s and 400 in 4 s give 1000 / 4 = 250 per second, not 300 + 100, and an
    // imbalance of 2.
    job.divisionsPerSecond = static_cast<double>(job.divisions) / job.wallSeconds;
    job.imbalance = slowest->wallSeconds / fastest->wallSeconds;
    // One rate stands for every core of the job here: that of the slowest rank.
    job.efficiency = measure::efficiencyOf(job.divisionsPerSecond, job.threadsDividing,
                                           slowest->oneCoreDivisionsPerSecond);
  }
  // Moved last, since both iterators above point into this vector.
  job.ranks = std::move(ranks);
  return job;
}

}  // namespace primesearch::cluster
