/*
 * Builds the status line's fields for one pass, afresh at each call, from the running counters of
 * the trial and the recorder. In a soak the soak's own fields are put before them.
 */
#include "bench_tool/progress.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace primesearch::bench {

// line_ calls back into fields(), so the members that fields() reads must be set up before it.
ProgressDisplay::ProgressDisplay(ProgressMode mode, std::int64_t first, std::int64_t limit,
                                 const TrialDivision& trial,
                                 const measure::SearchRecorder& recorder, OutputWriter& out,
                                 const SoakStatus* soak)
    : trial_(trial),
      recorder_(recorder),
      soak_(soak),
      progress_(limit, trial.divisions(), measure::estimatedDivisions(first)),
      line_(mode, out, [this] { return fields(); }) {}

std::vector<measure::StatusField> ProgressDisplay::fields() {
  std::vector<measure::StatusField> fields = measure::statusFields(
      progress_.read(trial_.divisions(), recorder_.candidateReached(), recorder_.primesSoFar()));
  if (soak_ != nullptr) {
    // Without an audit, only the earlier passes' count shows.
    const std::int64_t wrong =
        soak_->earlierWrongVerdicts + (soak_->audit != nullptr ? soak_->audit->errorCount() : 0);
    // Negative once the end has passed while the pass still runs; the max below then shows zero.
    const double soakLeft =
        std::chrono::duration<double>(soak_->end - std::chrono::steady_clock::now()).count();
    fields.insert(
        fields.begin(),
        {{.text = fmt::format("pass {}", soak_->pass), .keep = 3},
         {.text = measure::statusDuration(std::max(0.0, soakLeft)) + " of the soak left",
          .keep = 4},
         {.text = fmt::format("{} wrong verdict{}", wrong, wrong == 1 ? "" : "s"), .keep = 6}});
  }
  return fields;
}

}  // namespace primesearch::bench
