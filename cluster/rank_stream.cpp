#include "cluster/rank_stream.hpp"

#include <algorithm>

#include "machine/cycle_clock.hpp"

namespace primesearch::cluster {

using measure::ticksNow;

namespace {

constexpr int kTagBatch = 1;
constexpr int kTagLastBatch = 2;
constexpr int kTagStop = 3;
constexpr int kTagDoneBelow = 4;  // a batch whose candidate is the rank's mark
// Every batch: [candidate, divisions, prime, ...].
constexpr std::size_t kFirstPrime = 2;
constexpr std::size_t kBatchPrimes = 4096;
constexpr double kFlushSeconds = 0.01;   // a batch leaves at least this often while primes arrive
constexpr double kPollSeconds = 100e-6;  // rank 0 looks for batches at least this often

}  // namespace

StreamToRankZero::StreamToRankZero(double ticksPerSecond, std::atomic<bool>& stop,
                                   const TrialDivision& trial)
    : flushTicks_(static_cast<std::uint64_t>(ticksPerSecond * kFlushSeconds)),
      lastFlush_(ticksNow()),
      stop_(stop),
      trial_(trial) {
  batch_.assign(kFirstPrime, 0);
}

void StreamToRankZero::primeTaken(std::int64_t prime, std::int64_t reached) {
  batch_.push_back(prime);
  batch_[0] = reached;
  if (batch_.size() >= kFirstPrime + kBatchPrimes) {
    flush(kTagBatch, trial_.divisions());
  }
}

void StreamToRankZero::draining(std::int64_t reached) {
  batch_[0] = reached;
  if (ticksNow() - lastFlush_ <= flushTicks_) {
    return;
  }
  if (batch_.size() > kFirstPrime) {
    flush(kTagBatch, trial_.divisions());
  }
  lastFlush_ = ticksNow();
  int stopAsked = 0;
  MPI_Iprobe(0, kTagStop, MPI_COMM_WORLD, &stopAsked, MPI_STATUS_IGNORE);
  if (stopAsked != 0) {
    stop_.store(true, std::memory_order_relaxed);
  }
}

void StreamToRankZero::allDoneBelow(std::int64_t next, std::int64_t divisions) {
  batch_[0] = next;
  flush(kTagDoneBelow, divisions);
}

void StreamToRankZero::finish(std::int64_t reached, std::int64_t divisions) {
  batch_[0] = reached;
  flush(kTagLastBatch, divisions);
  for (Pending& pending : pending_) {
    MPI_Wait(&pending.request, MPI_STATUS_IGNORE);
  }
  pending_.clear();
  // A stop that rank 0 sent after this rank had finished is taken, so that no message is left
  // behind when the job ends.
  int stopAsked = 0;
  MPI_Iprobe(0, kTagStop, MPI_COMM_WORLD, &stopAsked, MPI_STATUS_IGNORE);
  if (stopAsked != 0) {
    MPI_Recv(nullptr, 0, MPI_INT, 0, kTagStop, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
}

void StreamToRankZero::flush(int tag, std::int64_t divisions) {
  batch_[1] = divisions;
  // Batches whose send has completed are let go.
  std::erase_if(pending_, [](Pending& pending) {
    int done = 0;
    MPI_Test(&pending.request, &done, MPI_STATUS_IGNORE);
    return done != 0;
  });
  Pending& pending = pending_.emplace_back();
  pending.batch.swap(batch_);
  MPI_Isend(pending.batch.data(), static_cast<int>(pending.batch.size()), MPI_INT64_T, 0, tag,
            MPI_COMM_WORLD, &pending.request);
  batch_.assign(pending.batch.begin(), pending.batch.begin() + kFirstPrime);
  lastFlush_ = ticksNow();
}

void askRanksToStop(int ranks) {
  for (int rank = 1; rank < ranks; ++rank) {
    MPI_Send(nullptr, 0, MPI_INT, rank, kTagStop, MPI_COMM_WORLD);
  }
}

MergeAtRankZero::MergeAtRankZero(const SearchSettings& settings, int ranks, OutputWriter& out,
                                 double ticksPerSecond, std::optional<PrimeList> primesBefore,
                                 std::function<void(std::int64_t)> frontierMoved)
    : settings_(settings),
      reachedOf_(static_cast<std::size_t>(ranks), 0),
      doneOf_(static_cast<std::size_t>(ranks), settings.first),
      divisionsOf_(static_cast<std::size_t>(ranks), 0),
      latestDivisionsOf_(static_cast<std::size_t>(ranks), 0),
      markedSince_(static_cast<std::size_t>(ranks), false),
      endedOf_(static_cast<std::size_t>(ranks), false),
      frontier_(settings.first),
      frontierTold_(settings.first),
      frontierMoved_(std::move(frontierMoved)),
      interval_(settings.progressInterval),
      out_(out),
      ticksPerSecond_(ticksPerSecond),
      pollTicks_(static_cast<std::uint64_t>(ticksPerSecond * kPollSeconds)),
      list_(primesBefore ? std::move(*primesBefore) : PrimeList(settings.reservedEntries)),
      listedSoFar_(static_cast<std::int64_t>(list_.size())) {
  // Before its first batch, a rank has passed every candidate below its first block.
  for (std::size_t rank = 0; rank < reachedOf_.size(); ++rank) {
    reachedOf_[rank] = settledBelow(rank, settings.first);
  }
  passed_ = *std::min_element(reachedOf_.begin(), reachedOf_.end());
  passedSoFar_.store(passed_, std::memory_order_relaxed);
}

std::int64_t MergeAtRankZero::settledBelow(std::size_t rank, std::int64_t reached) const {
  // A rank's driver hands out its candidates in ascending order and has at most the task limit
  // of them outstanding, the last it handed out; every one of its candidates before those has
  // been decided, and its prime sent. In the dealing, the rank takes blocks rank, rank + ranks,
  // ... of blockSize candidates from `first`.
  const std::int64_t first = settings_.first;
  if (settings_.blockSize == 0 || reachedOf_.size() == 1) {
    return std::clamp(reached - settings_.taskLimit, first, settings_.limit);
  }
  const std::int64_t block = settings_.blockSize;
  const auto ranks = static_cast<std::int64_t>(reachedOf_.size());
  const auto own = static_cast<std::int64_t>(rank);
  const std::int64_t cycle = ranks * block;
  const std::int64_t span = std::max<std::int64_t>(reached - first, 0);
  const std::int64_t handedOut =
      span / cycle * block + std::clamp(span % cycle - own * block, std::int64_t{0}, block);
  const std::int64_t decided = std::max<std::int64_t>(handedOut - settings_.taskLimit, 0);
  const std::int64_t next = first + (own + decided / block * ranks) * block + decided % block;
  return std::min(next, settings_.limit);
}

void MergeAtRankZero::primeTaken(std::int64_t prime, std::int64_t reached) {
  held_.push(prime);
  reachedBy(0, settledBelow(0, reached));
}

void MergeAtRankZero::draining(std::int64_t reached) {
  reachedBy(0, settledBelow(0, reached));
  const std::uint64_t now = ticksNow();
  if (now - lastPoll_ > pollTicks_) {
    receiveWaiting();
    lastPoll_ = ticksNow();
    collectingTicks_ += lastPoll_ - now;
  }
}

void MergeAtRankZero::finish(std::int64_t reached, std::int64_t divisions) {
  reachedBy(0, reached);
  doneBy(0, reached, divisions, true);
  while (streamsEnded_ < reachedOf_.size()) {
    MPI_Status status;
    MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
    receiveBatch(status);
  }
}

void MergeAtRankZero::allDoneBelow(std::int64_t next, std::int64_t divisions) {
  reachedBy(0, next);
  doneBy(0, next, divisions, false);
}

std::int64_t MergeAtRankZero::divisionsAtMarks() const noexcept {
  std::int64_t divisions = 0;
  for (const std::int64_t own : divisionsOf_) {
    divisions += own;
  }
  return divisions;
}

void MergeAtRankZero::doneBy(std::size_t rank, std::int64_t next, std::int64_t divisions,
                             bool ended) {
  doneOf_[rank] = next;
  divisionsOf_[rank] = divisions;
  markedSince_[rank] = true;
  endedOf_[rank] = endedOf_[rank] || ended;
  frontier_ = *std::min_element(doneOf_.begin(), doneOf_.end());
  // Once every rank has marked since the last time, so that the frontier is a recent one.
  if (std::find(markedSince_.begin(), markedSince_.end(), false) != markedSince_.end()) {
    return;
  }
  markedSince_ = endedOf_;
  if (frontier_ > frontierTold_ && frontierMoved_) {
    frontierTold_ = frontier_;
    frontierMoved_(frontier_);
  }
}

void MergeAtRankZero::reachedBy(std::size_t rank, std::int64_t settled) {
  const bool wasSlowest = reachedOf_[rank] == passed_;
  reachedOf_[rank] = std::max(reachedOf_[rank], settled);
  if (wasSlowest) {
    passed_ = *std::min_element(reachedOf_.begin(), reachedOf_.end());
    passedSoFar_.store(passed_, std::memory_order_relaxed);
  }
  while (!held_.empty() && held_.top() < passed_) {
    const std::int64_t prime = held_.top();
    held_.pop();
    append(prime);
  }
}

void MergeAtRankZero::append(std::int64_t prime) {
  list_.push_back(prime);
  listedSoFar_.store(static_cast<std::int64_t>(list_.size()), std::memory_order_relaxed);
  largestListed_ = std::max(largestListed_, prime);
  if (static_cast<std::int64_t>(list_.size()) % interval_ == 0) {
    // The primes still held below passed_ come next, in ascending order: the line shows the first
    // of them, so that every prime below it the ranks have taken is in the list. It never shows
    // less than the list holds: a line stays above every prime listed before it, even one that
    // came to rank 0 after a larger one had been listed.
    const std::int64_t next = held_.empty() ? passed_ : std::min(passed_, held_.top());
    writeProgressLine(out_, std::max(next, largestListed_ + 1));
  }
}

void MergeAtRankZero::receiveWaiting() {
  for (;;) {
    int waiting = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &waiting, &status);
    if (waiting == 0) {
      return;
    }
    receiveBatch(status);
  }
}

void MergeAtRankZero::receiveBatch(const MPI_Status& status) {
  int count = 0;
  MPI_Get_count(&status, MPI_INT64_T, &count);
  batch_.resize(static_cast<std::size_t>(count));
  MPI_Recv(batch_.data(), count, MPI_INT64_T, status.MPI_SOURCE, status.MPI_TAG, MPI_COMM_WORLD,
           MPI_STATUS_IGNORE);
  // A rank's last batch, and its marks, come when it has no check outstanding below them.
  const auto rank = static_cast<std::size_t>(status.MPI_SOURCE);
  const bool settled = status.MPI_TAG == kTagDoneBelow || status.MPI_TAG == kTagLastBatch;
  for (std::size_t index = kFirstPrime; index < batch_.size(); ++index) {
    held_.push(batch_[index]);
  }
  latestDivisionsOf_[rank] = std::max(latestDivisionsOf_[rank], batch_[1]);
  std::int64_t others = 0;
  for (std::size_t other = 1; other < latestDivisionsOf_.size(); ++other) {
    others += latestDivisionsOf_[other];
  }
  otherRanksDivisions_.store(others, std::memory_order_relaxed);
  reachedBy(rank, settled ? batch_[0] : settledBelow(rank, batch_[0]));
  if (settled) {
    doneBy(rank, batch_[0], batch_[1], status.MPI_TAG == kTagLastBatch);
  }
  streamsEnded_ += status.MPI_TAG == kTagLastBatch ? 1 : 0;
}

}  // namespace primesearch::cluster
