#include "search/shared_trial.hpp"

#include <algorithm>

#include "search/kernels/kernels.hpp"

namespace primesearch {

namespace {

// A range's bounds take 31 bits each: divisors and steps of candidates below 2^31.
constexpr std::uint64_t kBoundBits = 31;
constexpr std::uint64_t kBoundMask = (std::uint64_t{1} << kBoundBits) - 1;

}  // namespace

void SharedTrial::found(std::int64_t divisor) noexcept {
  std::int64_t smallest = firstDivisor_.load(std::memory_order_relaxed);
  while (divisor < smallest &&
         !firstDivisor_.compare_exchange_weak(smallest, divisor, std::memory_order_relaxed)) {
  }
}

void SharedTrial::partStarted() noexcept {
  partsRunning_.fetch_add(1, std::memory_order_relaxed);
  partsStarted_.fetch_add(1, std::memory_order_relaxed);
}

bool SharedTrial::partEnded() noexcept {
  // The last part's thread sees what every other part did before it ended.
  return partsRunning_.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

std::uint64_t TrialPart::pack(const Range& range) noexcept {
  return std::uint64_t{range.kind} << (2 * kBoundBits) |
         std::uint64_t{range.claimed} << kBoundBits | range.end;
}

TrialPart::Range TrialPart::unpack(std::uint64_t word) noexcept {
  return {static_cast<Kind>(word >> (2 * kBoundBits)),
          static_cast<std::uint32_t>((word >> kBoundBits) & kBoundMask),
          static_cast<std::uint32_t>(word & kBoundMask)};
}

TrialPart::Kind TrialPart::kindNow() const noexcept {
  if (state_.i >= detail::kLaneCandidateLimit || trial_.smallestSharedPart() == 0) {
    return kNone;
  }
  switch (state_.stage) {
    case detail::kStageByDivision:
      return kByDivision;
    case detail::kStageStartLanes:
      // A part split off the lanes, or a trial past its divisors below the square root: the lanes'
      // layout is known before they start.
      return state_.stretch != 0 ? kLanes : kNone;
    case detail::kStageLaneSteps:
      return kLanes;
    case detail::kStageOneByOne:
      return kOneByOne;
    default:
      return kNone;
  }
}

// Where the owner stands in the stage it published.
std::uint32_t TrialPart::frontNow() const noexcept {
  return mine_.kind == kLanes ? state_.step : static_cast<std::uint32_t>(state_.next);
}

std::uint32_t TrialPart::stageEnd(Kind kind) const noexcept {
  switch (kind) {
    case kByDivision:
      return lanesFrom_;
    case kLanes:
      return stretch_;
    default:
      return static_cast<std::uint32_t>(state_.i);
  }
}

std::uint32_t TrialPart::endNow(Kind kind) const noexcept {
  return state_.partEnd != 0 ? static_cast<std::uint32_t>(state_.partEnd) : stageEnd(kind);
}

std::int64_t TrialPart::divisionsPerUnit(Kind kind) const noexcept {
  return kind == kLanes ? lanes_ : 1;
}

// The owner claims a smallest part at a time near the part's end, where what it holds out of the
// others' reach is what the trial's last threads wait for (claims of two parts throughout made a
// search of one check at a time 7% slower), and two parts elsewhere: each claim cuts a slice, each
// slice's start costs the lanes some tens of nanoseconds, and two parts are the kernel's whole
// slice on the widest lanes.
std::uint32_t TrialPart::claimUnits(Kind kind, std::uint32_t left) const noexcept {
  const auto units = static_cast<std::uint32_t>(
      std::max<std::int64_t>(trial_.smallestSharedPart() / divisionsPerUnit(kind), 1));
  return left / 16 >= units ? 2 * units : units;
}

bool TrialPart::worthSplitting(const Range& range) const noexcept {
  return range.kind != kNone &&
         std::int64_t{range.end - range.claimed} * divisionsPerUnit(range.kind) >=
             2 * trial_.smallestSharedPart();
}

std::int64_t TrialPart::shareable() const noexcept {
  Range range = mine_;
  range.end = unpack(range_.load(std::memory_order_relaxed)).end;
  return worthSplitting(range)
             ? std::int64_t{range.end - range.claimed} * divisionsPerUnit(range.kind)
             : 0;
}

bool TrialPart::worthOpening() const noexcept {
  const Kind kind = kindNow();
  if (kind == kNone) {
    return false;
  }
  // The layout is the state's own until the part opens and publishes it.
  const std::uint32_t end = state_.partEnd != 0   ? static_cast<std::uint32_t>(state_.partEnd)
                            : kind == kByDivision ? state_.lanesFrom
                            : kind == kLanes      ? state_.stretch
                                                  : static_cast<std::uint32_t>(state_.i);
  const std::uint32_t front =
      kind == kLanes ? state_.step : static_cast<std::uint32_t>(state_.next);
  const std::int64_t perUnit = kind == kLanes ? state_.lanes : 1;
  return std::int64_t{end - front} * perUnit >=
         2 * trial_.smallestSharedPart() + trial_.smallestSharedPart() / 2;
}

void TrialPart::open() noexcept {
  open_ = true;
  publish();
}

void TrialPart::publish() noexcept {
  const Kind kind = kindNow();
  lanesFrom_ = state_.lanesFrom;
  stretch_ = state_.stretch;
  lanes_ = state_.lanes;
  if (kind == kNone) {
    mine_ = {kNone, 0, 0};
  } else {
    const std::uint32_t front =
        kind == kLanes ? state_.step : static_cast<std::uint32_t>(state_.next);
    const std::uint32_t end = endNow(kind);
    mine_ = {kind, std::min(end, front + claimUnits(kind, end - front)), end};
  }
  // Names the layout above to whoever splits the part.
  range_.store(pack(mine_), std::memory_order_release);
  closing_ = !worthSplitting(mine_);
}

void TrialPart::close() noexcept {
  if (mine_.kind != kNone) {
    // What is left of the stage up to the part's end is the part's own now.
    mine_.end = unpack(range_.load(std::memory_order_relaxed)).end;
    state_.partEnd = mine_.end == stageEnd(mine_.kind) ? 0 : mine_.end;
  }
  range_.store(0, std::memory_order_relaxed);
  mine_ = {kNone, 0, 0};
  open_ = false;
  closing_ = false;
}

void TrialPart::claimMore() noexcept {
  const std::uint32_t front = frontNow();
  std::uint64_t expected = pack(mine_);
  for (;;) {
    Range wanted = mine_;
    wanted.claimed = std::min(mine_.end, front + claimUnits(mine_.kind, mine_.end - front));
    if (range_.compare_exchange_weak(expected, pack(wanted), std::memory_order_relaxed)) {
      mine_ = wanted;
      break;
    }
    mine_.end = unpack(expected).end;  // split meanwhile
  }
  closing_ = !worthSplitting(mine_);
}

bool TrialPart::stoppedByAnother() const noexcept {
  const bool inLanes =
      state_.stage == detail::kStageStartLanes || state_.stage == detail::kStageLaneSteps;
  const std::int64_t smallestLeft = inLanes ? std::int64_t{state_.lanesFrom} : state_.next;
  return shared_.firstDivisor() <= smallestLeft;
}

bool TrialPart::advance() noexcept {
  if (shared_.split() && stoppedByAnother()) {
    state_.firstDivisor = state_.i;
    return true;
  }
  if (open_ && mine_.kind != kNone) {
    mine_.end = unpack(range_.load(std::memory_order_relaxed)).end;
    const std::uint32_t front = frontNow();
    if (mine_.claimed < mine_.end &&
        mine_.claimed - front < claimUnits(mine_.kind, mine_.end - front) / 2 + 1) {
      claimMore();
    }
    state_.partEnd = mine_.claimed == stageEnd(mine_.kind) ? 0 : mine_.claimed;
  }
  if (!trial_.advancePart(state_)) {
    if (open_ && kindNow() != mine_.kind) {
      publish();  // on to another stage
    }
    return false;
  }
  if (open_ && mine_.kind != kNone && state_.firstDivisor == state_.i &&
      frontNow() == mine_.claimed) {
    // The slice stopped at the claim; what lies beyond it is still the part's, unless split off.
    mine_.end = unpack(range_.load(std::memory_order_relaxed)).end;
    if (mine_.claimed < mine_.end) {
      state_.firstDivisor = 0;
      return false;
    }
  }
  return true;
}

void TrialPart::report() noexcept {
  if (state_.firstDivisor != state_.i && shared_.split()) {
    shared_.found(state_.firstDivisor);
  }
}

std::int64_t TrialPart::splitOff(TrialState& taken, std::int64_t most) noexcept {
  const std::int64_t i = state_.i;
  std::uint64_t word = range_.load(std::memory_order_acquire);
  // A failed swap means that the owner claimed more meanwhile: try again with what is left.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const Range range = unpack(word);
    if (!worthSplitting(range)) {
      return 0;
    }
    std::uint32_t middle = range.claimed + (range.end - range.claimed) / 2;
    if (most != 0) {
      const auto mostUnits = static_cast<std::uint32_t>(
          std::max<std::int64_t>(most / divisionsPerUnit(range.kind), 1));
      middle = std::max(middle, range.end - mostUnits);
    }
    if (!range_.compare_exchange_weak(word, pack({range.kind, range.claimed, middle}),
                                      std::memory_order_acquire)) {
      continue;
    }
    const bool holdsStageEnd = range.end == stageEnd(range.kind);
    const std::uint32_t partEnd = holdsStageEnd ? 0 : range.end;
    std::int64_t share = 0;
    taken.partEnd = partEnd;
    switch (range.kind) {
      case kByDivision:
        taken.stage = detail::kStageByDivision;
        taken.lanesFrom = lanesFrom_;
        taken.next = middle;
        share = (holdsStageEnd ? i : std::int64_t{range.end}) - middle;
        break;
      case kLanes: {
        taken.stage = detail::kStageStartLanes;
        taken.lanesFrom = lanesFrom_;
        taken.stretch = stretch_;
        taken.lanes = lanes_;
        taken.step = middle;
        const std::int64_t lastStretchEnd = lanesFrom_ + std::int64_t{lanes_} * stretch_;
        share =
            std::int64_t{range.end - middle} * lanes_ + (holdsStageEnd ? i - lastStretchEnd : 0);
        break;
      }
      default:
        taken.stage = detail::kStageOneByOne;
        taken.next = middle;
        share = std::int64_t{range.end} - middle;
        break;
    }
    share_ -= share;
    shared_.partStarted();
    return share;
  }
  return 0;
}

}  // namespace primesearch
