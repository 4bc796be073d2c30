#pragma once

// The one seam through which a measuring tool watches a search. The driver and the checks call a
// SearchRecorder only when the search is given one, so a search that nobody records (primesearch's)
// pays one test of a null pointer at each point, and nothing else.

#include <x86intrin.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "concurrency/task_pool.hpp"
#include "search/prime_list.hpp"
#include "search/trial_division.hpp"

namespace primesearch {

// A time stamp in processor ticks: the time-stamp counter, a third of the cost of a clock read.
// The processors this program runs on (64-bit x86 under Linux, whose clock is itself built on the
// counter) keep it at one constant rate on every processor; the recorder's owner converts ticks to
// seconds with the rate it measures.
inline std::uint64_t ticksNow() noexcept { return __rdtsc(); }

// A histogram of tick counts in buckets a sixteenth of a power of two wide: constant memory and
// time per record, percentiles to within 1/16 of their value, the maximum exact.
class TickHistogram {
 public:
  void record(std::uint64_t ticks) noexcept {
    ++buckets_[bucketOf(ticks)];
    ++count_;
    max_ = ticks > max_ ? ticks : max_;
  }
  std::uint64_t count() const noexcept { return count_; }
  std::uint64_t max() const noexcept { return max_; }
  // The smallest value below which at least `fraction` of the records lie, rounded up to its
  // bucket's upper edge (at most the maximum); 0 when nothing was recorded.
  std::uint64_t percentile(double fraction) const noexcept {
    const auto wanted = static_cast<std::uint64_t>(fraction * static_cast<double>(count_) + 0.5);
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
      seen += buckets_[bucket];
      if (seen >= wanted && seen > 0) {
        const std::uint64_t upper = upperEdge(bucket);
        return upper < max_ ? upper : max_;
      }
    }
    return max_;
  }

 private:
  static constexpr unsigned kSubBits = 4;
  static constexpr std::size_t kBuckets = std::size_t{64} << kSubBits;

  // Values below 2^kSubBits have a bucket each; above, the bucket is the value's top kSubBits + 1
  // bits, that is its power of two and which sixteenth of it.
  static std::size_t bucketOf(std::uint64_t value) noexcept {
    if (value < (std::uint64_t{1} << kSubBits)) {
      return static_cast<std::size_t>(value);
    }
    const unsigned power = 63U - static_cast<unsigned>(std::countl_zero(value));
    const std::uint64_t sixteenth = (value >> (power - kSubBits)) & ((1U << kSubBits) - 1);
    return (static_cast<std::size_t>(power - kSubBits + 1) << kSubBits) +
           static_cast<std::size_t>(sixteenth);
  }
  static std::uint64_t upperEdge(std::size_t bucket) noexcept {
    if (bucket < (std::size_t{1} << kSubBits)) {
      return bucket;
    }
    const unsigned power = static_cast<unsigned>(bucket >> kSubBits) + kSubBits - 1;
    const std::uint64_t sixteenth = bucket & ((1U << kSubBits) - 1);
    const std::uint64_t lower = (std::uint64_t{1} << power) + (sixteenth << (power - kSubBits));
    return lower + (std::uint64_t{1} << (power - kSubBits)) - 1;
  }

  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

// What one thread that runs checks did: the driver's (number 0) or a worker's (1 and on).
struct alignas(64) ThreadRecord {
  std::int64_t checks = 0;      // trials it finished
  std::int64_t divisions = 0;   // the divisions of those trials
  std::uint64_t busyTicks = 0;  // in slices of trials
};

// Told of every prime the driver takes, as it takes it, on the driver's thread: for a program that
// streams a search's primes elsewhere (to the first process of a cluster, say).
class TakenPrimeListener {
 public:
  virtual ~TakenPrimeListener() = default;
  // `reached`: the candidate the driver stands at.
  virtual void primeTaken(std::int64_t prime, std::int64_t reached) = 0;
  // At the start of each drain, so that the listener can do its own polling now and then.
  virtual void draining(std::int64_t reached) = 0;
};

class SearchRecorder {
 public:
  // threads: the driver's and every worker's. longPollGapTicks: the gap counted as long.
  SearchRecorder(std::size_t threads, std::uint64_t longPollGapTicks)
      : threads_(threads > 0 ? threads : 1),
        longPollGapTicks_(longPollGapTicks),
        driverStamp_(ticksNow()) {}
  SearchRecorder(const SearchRecorder&) = delete;
  SearchRecorder& operator=(const SearchRecorder&) = delete;

  // The driver, at the start of each drain of the channel, and after a poll that took a value.
  // The polls of a drain follow each other within nanoseconds, so a gap between two polls that
  // matters is one between two drains; it is measured from the start of one drain to the start of
  // the next, which counts the first drain's own time in too.
  // `reached` is the candidate the driver stands at, `primesTaken` the length of its list.
  void drainStarted(std::int64_t reached, std::size_t primesTaken) {
    candidateReached_.store(reached, std::memory_order_relaxed);
    primesSoFar_.store(static_cast<std::int64_t>(primesTaken), std::memory_order_relaxed);
    const std::uint64_t now = ticksNow();
    if (drains_++ != 0) {
      const std::uint64_t gap = now - lastDrain_;
      longestPollGap_ = gap > longestPollGap_ ? gap : longestPollGap_;
      longPollGaps_ += gap > longPollGapTicks_ ? 1 : 0;
    }
    lastDrain_ = now;
    driverStamp_ = now;
    if (listener_ != nullptr) {
      listener_->draining(reached);
    }
  }
  void took(std::int64_t value, std::int64_t reached) {
    lastTake_ = lastDrain_;
    if (listener_ != nullptr && value != 0) {
      listener_->primeTaken(value, reached);
    }
  }
  void listen(TakenPrimeListener* listener) noexcept { listener_ = listener; }

  // The driver's latest time stamp: the start of its latest drain or the end of its latest slice.
  // Its own thread reads the clock no more than that.
  std::uint64_t driverStamp() const noexcept { return driverStamp_; }
  void setDriverStamp(std::uint64_t stamp) noexcept { driverStamp_ = stamp; }

  // A check, on the thread that ran a slice of its trial from `from` to `to`; `finished` with the
  // divisions of the trial when the slice finished it.
  void sliceRan(std::size_t thread, std::uint64_t from, std::uint64_t to, bool finished,
                std::int64_t divisions) noexcept {
    ThreadRecord& record = threads_[thread < threads_.size() ? thread : 0];
    record.busyTicks += to - from;
    if (finished) {
      ++record.checks;
      record.divisions += divisions;
    }
  }
  // A check whose value the driver has taken, on the driver's thread: it started at startedAt and
  // sent at sentAt. The take is the driver's latest: a sender resumes before the next take.
  void checkTaken(std::uint64_t startedAt, std::uint64_t sentAt) noexcept {
    checkTicks_.record(elapsed(startedAt, sentAt));
    channelWaitTicks_.record(elapsed(sentAt, lastTake_));
  }

  // A check's verdict that disagreed with the table of primes it was checked against.
  struct CheckError {
    std::int64_t candidate;
    bool expected;  // prime
    bool given;
    std::size_t thread;  // TaskPool::threadNumber() of the thread that finished the trial
    int processor;       // where that thread ran at that moment
  };

  // Checks every check's verdict, as its trial finishes, against a table of the primes below the
  // limit: bit n of `primeBits` (word n / 64, bit n % 64) is set when n is prime. With
  // stopOnError, the first disagreement stops the hand-out as stopRequested does.
  void verifyEachCheck(std::span<const std::uint64_t> primeBits, bool stopOnError) noexcept {
    primeBits_ = primeBits;
    stopOnError_ = stopOnError;
  }
  void checkFinished(std::int64_t i, bool isPrime, std::size_t thread) noexcept {
    if (primeBits_.empty()) {
      return;
    }
    const auto n = static_cast<std::uint64_t>(i);
    const bool expected = ((primeBits_[n / 64] >> (n % 64)) & 1U) != 0;
    if (expected != isPrime) {
      recordError(i, expected, isPrime, thread);
    }
  }
  std::vector<CheckError> errors() const {
    const std::lock_guard lock(errorsMutex_);
    return errors_;
  }

  // Set (by a signal handler, say) to make the driver stop handing out candidates; it then takes
  // the results outstanding and finishes as at the end of the range.
  std::atomic<bool> stopRequested{false};
  // The driver leaves its list here when the search ends, for the tool to verify.
  std::optional<PrimeList> primes;

  const std::vector<ThreadRecord>& threads() const noexcept { return threads_; }
  const TickHistogram& checkTicks() const noexcept { return checkTicks_; }
  const TickHistogram& channelWaitTicks() const noexcept { return channelWaitTicks_; }
  // As of the latest drain, for a display of progress on another thread.
  std::int64_t candidateReached() const noexcept {
    return candidateReached_.load(std::memory_order_relaxed);
  }
  std::int64_t primesSoFar() const noexcept { return primesSoFar_.load(std::memory_order_relaxed); }

  // Drains of the channel, each one or more polls.
  std::int64_t drains() const noexcept { return drains_; }
  std::uint64_t longestPollGapTicks() const noexcept { return longestPollGap_; }
  std::int64_t longPollGaps() const noexcept { return longPollGaps_; }

 private:
  void recordError(std::int64_t i, bool expected, bool given, std::size_t thread) noexcept;

  // Stamps from two processors, or a send that lands between the driver's stamp of a poll and its
  // look at the channel, can come a few ticks out of order: no time passed, not minus a few.
  static std::uint64_t elapsed(std::uint64_t from, std::uint64_t to) noexcept {
    return to > from ? to - from : 0;
  }

  std::vector<ThreadRecord> threads_;
  std::uint64_t longPollGapTicks_;
  // The driver's own.
  std::atomic<std::int64_t> candidateReached_{0};
  std::atomic<std::int64_t> primesSoFar_{0};
  std::int64_t drains_ = 0;
  std::uint64_t lastDrain_ = 0;
  std::uint64_t driverStamp_;
  std::uint64_t lastTake_ = 0;
  std::uint64_t longestPollGap_ = 0;
  std::int64_t longPollGaps_ = 0;
  TickHistogram checkTicks_;
  TickHistogram channelWaitTicks_;
  TakenPrimeListener* listener_ = nullptr;
  std::span<const std::uint64_t> primeBits_;
  bool stopOnError_ = false;
  mutable std::mutex errorsMutex_;
  std::vector<CheckError> errors_;
};

// The recording of one check, which does nothing without a recorder: the check's start, its slices
// and the take of its value.
class CheckRecording {
 public:
  explicit CheckRecording(SearchRecorder* recorder) noexcept : recorder_(recorder) {}

  // Runs one slice of the trial on the calling thread; returns whether the trial has finished.
  bool slice(const TrialDivision& trial, TrialState& state) noexcept {
    if (recorder_ == nullptr) {
      return trial.advance(state);
    }
    // Thread 0 is the driver's, whose latest stamp was read moments ago.
    const std::size_t thread = TaskPool::threadNumber();
    const std::uint64_t from = thread == 0 ? recorder_->driverStamp() : ticksNow();
    startedAt_ = startedAt_ == 0 ? from : startedAt_;
    const bool finished = trial.advance(state);
    sentAt_ = ticksNow();
    if (thread == 0) {
      recorder_->setDriverStamp(sentAt_);
    }
    recorder_->sliceRan(thread, from, sentAt_, finished,
                        finished ? divisionsMade(state.i, state.firstDivisor) : 0);
    if (finished) {
      recorder_->checkFinished(state.i, state.isPrime(), thread);
    }
    return finished;
  }

  // After the send: the driver has taken the value.
  void taken() noexcept {
    if (recorder_ != nullptr) {
      recorder_->checkTaken(startedAt_, sentAt_);
    }
  }

 private:
  SearchRecorder* recorder_;
  std::uint64_t startedAt_ = 0;
  std::uint64_t sentAt_ = 0;
};

}  // namespace primesearch
