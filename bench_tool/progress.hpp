#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "measure/search_recorder.hpp"
#include "search/trial_division.hpp"

namespace primesearch::bench {

enum class ProgressMode { kAuto, kAlways, kNever };

// The divisions a search below `limit` makes, to well within 1% above a few thousand: the primes
// p cost p - 2 each and their sum is li(limit^2) to within a fraction of a percent; the composites
// cost a few parts in a hundred thousand of that.
double estimatedDivisions(std::int64_t limit);

// A status line on standard error while a search runs, never on standard output: the share of the
// work done (by divisions, not candidates), the candidate reached, primes so far, the current
// divisions per second, the time elapsed and an estimate of the time left.
//
// On a terminal (and TERM not "dumb") the line is redrawn in place four times a second, cut to the
// terminal's width, and cleared when the display ends. Elsewhere, `kAlways` writes a plain line
// every five seconds and `kAuto` writes nothing.
class ProgressDisplay {
 public:
  ProgressDisplay(ProgressMode mode, std::int64_t limit, const TrialDivision& trial,
                  const measure::SearchRecorder& recorder);
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;
  // Stops the display and clears the status line.
  ~ProgressDisplay();

  // Whether standard error is a terminal that takes a status line.
  static bool onTerminal();

 private:
  void run(const std::stop_token& stop);
  std::string statusText(double elapsedSeconds, double rate) const;

  const std::int64_t limit_;
  const double totalDivisions_;
  const TrialDivision& trial_;
  const measure::SearchRecorder& recorder_;
  bool inPlace_ = false;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace primesearch::bench
