#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "measure/check_audit.hpp"
#include "measure/search_recorder.hpp"
#include "measure/status_line.hpp"
#include "search/output.hpp"
#include "search/trial_division.hpp"

namespace primesearch::bench {

using measure::ProgressMode;

// What the status line adds in a soak: the pass, the soak's time left and the wrong verdicts so
// far.
struct SoakStatus {
  std::int64_t pass = 0;  // from 1
  std::chrono::steady_clock::time_point end;
  std::int64_t earlierWrongVerdicts = 0;       // of the passes before this one
  const measure::CheckAudit* audit = nullptr;  // this pass's, when every verdict is checked
};

// The status line of one pass of the bench (measure::StatusLine): the share done by the
// divisions of the pass's trial, the candidate its driver has reached and its primes so far, and
// in a soak the soak's own fields before them.
class ProgressDisplay {
 public:
  // `out`: where the search writes its output, watched while the display lasts. `first`: the
  // candidate the search starts from, past 2 when it resumes, the work below it counted as done.
  ProgressDisplay(ProgressMode mode, std::int64_t first, std::int64_t limit,
                  const TrialDivision& trial, const measure::SearchRecorder& recorder,
                  OutputWriter& out, const SoakStatus* soak = nullptr);

 private:
  std::vector<measure::StatusField> fields();

  const TrialDivision& trial_;
  const measure::SearchRecorder& recorder_;
  const SoakStatus* soak_;
  measure::DivisionsProgress progress_;
  // Last, so that its thread, which reads the members above, ends before they do.
  measure::StatusLine line_;
};

}  // namespace primesearch::bench
