#pragma once

// A trial that threads with nothing to do share while it runs.
//
// A trial runs as one part until another thread takes half of what is left of it, which becomes a
// part of its own; each part can be split again the same way, so that a long trial spreads over
// the threads that are idle, the way work-stealing schedulers split ranges. Only the stage a part
// is in is split: the divisors below the square root (composites end there), the lanes' steps
// (where a prime spends nearly all of its trial), or divisors one by one (the reference path).
//
// The thread that runs a part claims the next stretch of it before each slice, and the slice never
// passes the claim (TrialState::partEnd). A thread that splits the part takes the upper half of
// what lies beyond the claim (or a smallest part off its top, for a thread that must soon return
// to other duties), with one compare-and-swap of the word that holds both, so neither
// waits for the other, and the part's own thread pays one uncontended compare-and-swap per claim,
// a few slices apart.
//
// The parts' verdict is the smallest divisor any of them found, which is the trial's first
// divisor: the part that holds it finds it, and every divisor reported is a real one. A part stops
// as soon as a divisor no larger than its own next one has been found elsewhere. The trial's count
// of divisions is its own definition (divisionsMade()), counted once when the last part ends,
// whatever the parts computed beyond the first divisor.

#include <atomic>
#include <coroutine>
#include <cstdint>

#include "search/trial_division.hpp"

namespace primesearch {

// What the parts of one trial share.
class SharedTrial {
 public:
  explicit SharedTrial(std::int64_t i) noexcept : i_(i), firstDivisor_(i) {}
  SharedTrial(const SharedTrial&) = delete;
  SharedTrial& operator=(const SharedTrial&) = delete;

  std::int64_t i() const noexcept { return i_; }
  // The smallest divisor found by any part so far, or i. Final once every part has ended.
  std::int64_t firstDivisor() const noexcept {
    return firstDivisor_.load(std::memory_order_relaxed);
  }
  void found(std::int64_t divisor) noexcept;

  // Whether a part was ever split off the trial: exact for the thread of a part once its part is
  // closed, and for the thread of the trial's last part.
  bool split() const noexcept { return partsStarted_.load(std::memory_order_relaxed) > 1; }
  // A new part, counted by whoever splits it off, while the part it comes from still runs.
  void partStarted() noexcept;
  // Returns whether the part that ended was the trial's last.
  bool partEnded() noexcept;

  // Ends the awaiting coroutine's own part, and resumes it when the trial's last part has ended:
  // at once when the others already have (the co_await then gives true: the awaiting coroutine's
  // part was the last), else on the thread of the last of them, which calls resumeWaiting() (the
  // co_await gives false).
  auto lastPartEnded() noexcept {
    struct Awaiter {
      SharedTrial& shared;
      bool last = false;
      bool await_ready() const noexcept { return false; }
      bool await_suspend(std::coroutine_handle<> waiting) noexcept {
        shared.waiting_ = waiting;
        if (shared.partEnded()) {
          last = true;
          return false;
        }
        // Another thread may resume the coroutine from here on: nothing more is touched.
        return true;
      }
      bool await_resume() const noexcept { return last; }
    };
    return Awaiter{*this};
  }
  void resumeWaiting() noexcept { waiting_.resume(); }

 private:
  std::int64_t i_;
  std::atomic<std::int64_t> firstDivisor_;
  std::atomic<std::int32_t> partsRunning_{1};
  std::atomic<std::int32_t> partsStarted_{1};
  std::coroutine_handle<> waiting_;
};

// One part of a shared trial: its state and the word through which other threads split it. The
// owner (the thread running the part) calls advance(); others call splitOff() while the part is
// open, never once the owner has closed it.
class TrialPart {
 public:
  // `share`: the divisions of the trial, as the trial counts them, that the part holds.
  TrialPart(const TrialState& state, std::int64_t share, SharedTrial& shared,
            const TrialDivision& trial) noexcept
      : state_(state), share_(share), shared_(shared), trial_(trial) {}
  // The whole trial of the shared trial's candidate, from its start.
  TrialPart(SharedTrial& shared, const TrialDivision& trial) noexcept
      : state_(shared.i()), share_(shared.i() - 2), shared_(shared), trial_(trial) {}
  TrialPart(const TrialPart&) = delete;
  TrialPart& operator=(const TrialPart&) = delete;

  TrialState& state() noexcept { return state_; }
  // Divisions of the trial's count held by this part: those it started with, less those split off.
  // Final once the part is closed.
  std::int64_t share() const noexcept { return share_; }

  // The divisions that others may split off the part now, or 0: what lies beyond the owner's claim,
  // when it is enough to split.
  std::int64_t shareable() const noexcept;
  // Whether enough of the part's stage is left to be worth offering to other threads.
  bool worthOpening() const noexcept;
  // Lets other threads split the part from now on.
  void open() noexcept;
  bool isOpen() const noexcept { return open_; }
  // Whether the part is no longer worth offering; then close() it.
  bool closing() const noexcept { return closing_; }
  // Ends the part's sharing, once the caller has stopped others from calling splitOff(): the part
  // runs to its end on its own.
  void close() noexcept;

  // Runs one slice of the part; returns whether it has ended.
  bool advance() noexcept;
  // Once the part has ended and is closed: tells the other parts of the divisor it found, if any.
  void report() noexcept;

  // Called by another thread, while the part is open: splits off the upper half of what lies
  // beyond the owner's claim, or no more than `most` divisions of it when `most` is not 0, as the
  // state of a new part in `taken`, counted as started in the shared trial. Returns the new part's
  // share of divisions, or 0 (nothing taken) when too little is left.
  std::int64_t splitOff(TrialState& taken, std::int64_t most = 0) noexcept;

 private:
  // The stage whose divisors are split; 0: none.
  enum Kind : std::uint32_t { kNone = 0, kByDivision, kLanes, kOneByOne };
  struct Range {
    Kind kind;
    std::uint32_t claimed;  // the owner's: everything below, in the stage's terms
    std::uint32_t end;      // the part's end in its stage
  };
  static std::uint64_t pack(const Range& range) noexcept;
  static Range unpack(std::uint64_t word) noexcept;

  Kind kindNow() const noexcept;
  std::uint32_t frontNow() const noexcept;
  std::uint32_t endNow(Kind kind) const noexcept;
  std::uint32_t stageEnd(Kind kind) const noexcept;
  std::int64_t divisionsPerUnit(Kind kind) const noexcept;
  // The owner's next claim, with `left` units of the part beyond where it stands.
  std::uint32_t claimUnits(Kind kind, std::uint32_t left) const noexcept;
  bool worthSplitting(const Range& range) const noexcept;
  void publish() noexcept;
  void claimMore() noexcept;
  bool stoppedByAnother() const noexcept;

  TrialState state_;
  std::int64_t share_;
  SharedTrial& shared_;
  const TrialDivision& trial_;
  std::atomic<std::uint64_t> range_{0};
  // The owner's view of range_.
  Range mine_{kNone, 0, 0};
  bool open_ = false;
  bool closing_ = false;
  // The stage's layout, for those who split it; written before range_ names the stage.
  std::uint32_t lanesFrom_ = 0;
  std::uint32_t stretch_ = 0;
  std::uint32_t lanes_ = 0;
};

}  // namespace primesearch
