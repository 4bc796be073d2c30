#pragma once

// The stream of primes from every rank to rank 0, and rank 0's list of them.
//
// Each rank's driver takes its primes in its own order of receipt; each rank other than 0 sends
// them to rank 0 in batches, every batch with the candidate the rank has reached (every candidate
// of its share below it handed out). Rank 0 takes a prime into the list once every rank has passed
// it: so a progress line, which shows the smallest candidate every rank has passed, is above every
// prime in the list, and the primes below it that the list does not hold yet are only those of the
// checks still outstanding on some rank (at most 19 per rank), at any block size.

#include <mpi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <vector>

#include "measure/search_recorder.hpp"
#include "search/output.hpp"
#include "search/prime_list.hpp"
#include "search/search.hpp"
#include "search/trial_division.hpp"

namespace primesearch::cluster {

// A rank other than 0: its primes go to rank 0 in batches [reached, divisions, prime, prime,
// ...], sent without waiting, each with the divisions of the rank's trial so far; a batch leaves
// when it is full or, while primes arrive, every 10 ms. Asks for the search to stop when rank 0
// says the job has been interrupted.
class StreamToRankZero final : public measure::TakenPrimeListener {
 public:
  StreamToRankZero(double ticksPerSecond, std::atomic<bool>& stop, const TrialDivision& trial);

  void primeTaken(std::int64_t prime, std::int64_t reached) override;
  void draining(std::int64_t reached) override;

  // At a pause, with no check outstanding: sends what is left with the mark that every candidate
  // of this rank's share below `next` has been checked and its primes sent, and the divisions
  // its search has made so far.
  void allDoneBelow(std::int64_t next, std::int64_t divisions);

  // Sends what is left as the last batch, with the candidate where the search stopped and its
  // divisions, and waits until every batch has left.
  void finish(std::int64_t reached, std::int64_t divisions);

 private:
  struct Pending {
    std::vector<std::int64_t> batch;
    MPI_Request request;
  };
  void flush(int tag, std::int64_t divisions);

  std::uint64_t flushTicks_;
  std::uint64_t lastFlush_;
  std::atomic<bool>& stop_;
  const TrialDivision& trial_;
  std::vector<std::int64_t> batch_;
  std::vector<Pending> pending_;
};

// Tells every other rank that the job has been interrupted, so that their searches stop as rank
// 0's did.
void askRanksToStop(int ranks);

// Rank 0: its own primes and the other ranks' batches, taken into one list, each prime once every
// rank has passed it; a progress line each time the list's length becomes a multiple of the
// interval. A search that resumes a saved one starts at settings.first with the saved primes in
// its list.
//
// Each rank marks, now and then, a candidate below which all of its share is done and sent (see
// allDoneBelow): the lowest mark of all is the frontier, below which the list holds every prime,
// whatever it holds above. `frontierMoved` is told when it has risen once every rank has marked
// again (a rank whose search has ended counts as marked).
class MergeAtRankZero final : public measure::TakenPrimeListener {
 public:
  MergeAtRankZero(const SearchSettings& settings, int ranks, OutputWriter& out,
                  double ticksPerSecond, std::optional<PrimeList> primesBefore = std::nullopt,
                  std::function<void(std::int64_t)> frontierMoved = {});

  void primeTaken(std::int64_t prime, std::int64_t reached) override;
  void draining(std::int64_t reached) override;

  // After rank 0's own search, stopped at `reached` after `divisions`: takes every rank's batches
  // until each has sent its last.
  void finish(std::int64_t reached, std::int64_t divisions);

  // Rank 0's own mark, at a pause of its search.
  void allDoneBelow(std::int64_t next, std::int64_t divisions);

  PrimeList& list() noexcept { return list_; }
  const PrimeList& list() const noexcept { return list_; }
  // Every rank's divisions as of its last mark (or its last batch): the work below the frontier,
  // and at most a mark's interval more.
  std::int64_t divisionsAtMarks() const noexcept;
  std::int64_t frontier() const noexcept { return frontier_; }
  // The smallest candidate that every rank has passed: the list holds every prime below it that
  // the ranks found, and nothing above (at the end of a whole search, the limit).
  std::int64_t passedByEveryRank() const noexcept { return passed_; }
  // For a status line, read from any thread while the search runs: passedByEveryRank(), the
  // list's length, and the other ranks' divisions as of their last batches.
  std::int64_t passedSoFar() const noexcept { return passedSoFar_.load(std::memory_order_relaxed); }
  std::int64_t listedSoFar() const noexcept { return listedSoFar_.load(std::memory_order_relaxed); }
  std::int64_t otherRanksDivisions() const noexcept {
    return otherRanksDivisions_.load(std::memory_order_relaxed);
  }
  // Primes that ranks ahead of the others found beyond passedByEveryRank(), left out of the list
  // (none unless the search was interrupted).
  std::size_t primesBeyond() const noexcept { return held_.size(); }
  // The time the driver has spent so far taking the other ranks' batches into the list, in the
  // drains of its search: work the other ranks' drivers do not have.
  double collectingSeconds() const noexcept {
    return static_cast<double>(collectingTicks_) / ticksPerSecond_;
  }

 private:
  // The candidate below which every prime of `rank`, whose driver stands at `reached`, has been
  // sent to rank 0.
  std::int64_t settledBelow(std::size_t rank, std::int64_t reached) const;
  void reachedBy(std::size_t rank, std::int64_t settled);
  void doneBy(std::size_t rank, std::int64_t next, std::int64_t divisions, bool ended);
  void append(std::int64_t prime);
  void receiveWaiting();
  void receiveBatch(const MPI_Status& status);

  SearchSettings settings_;
  std::vector<std::int64_t> reachedOf_;
  std::int64_t passed_ = 0;
  std::int64_t largestListed_ = 0;
  std::vector<std::int64_t> doneOf_;
  std::vector<std::int64_t> divisionsOf_;
  std::vector<std::int64_t> latestDivisionsOf_;
  std::vector<bool> markedSince_;
  std::vector<bool> endedOf_;
  std::int64_t frontier_;
  std::int64_t frontierTold_;
  std::function<void(std::int64_t)> frontierMoved_;
  std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> held_;
  std::int64_t interval_;
  OutputWriter& out_;
  double ticksPerSecond_;
  std::uint64_t pollTicks_;
  std::uint64_t lastPoll_ = 0;
  std::uint64_t collectingTicks_ = 0;
  std::size_t streamsEnded_ = 1;  // rank 0's own is over when finish() is called
  PrimeList list_;
  std::vector<std::int64_t> batch_;
  std::atomic<std::int64_t> passedSoFar_;
  std::atomic<std::int64_t> listedSoFar_;
  std::atomic<std::int64_t> otherRanksDivisions_{0};
};

}  // namespace primesearch::cluster
