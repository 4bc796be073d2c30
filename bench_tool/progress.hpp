#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "measure/search_recorder.hpp"
#include "search/output.hpp"
#include "search/trial_division.hpp"

namespace primesearch::bench {

enum class ProgressMode { kAuto, kAlways, kNever };

// The divisions a search below `limit` makes, to well within 1% above a few thousand: the primes
// p cost p - 2 each and their sum is li(limit^2) to within a fraction of a percent; the composites
// cost a few parts in a hundred thousand of that.
double estimatedDivisions(std::int64_t limit);

// What the status line shows of a search in progress.
struct StatusFigures {
  double share = 0;  // of the work done, by divisions, from 0 to 1
  std::int64_t reached = 0;
  std::int64_t limit = 0;
  std::int64_t primes = 0;
  double divisionsPerSecond = 0;
  double elapsedSeconds = 0;
  double leftSeconds = -1;  // below 0: not known yet
};

// One piece of the status line and how long it is kept when the line must be shortened: the
// pieces of least `keep` go first, whole, so that no number is ever cut.
struct StatusField {
  std::string text;
  int keep = 0;
};

// The fields in the order shown: the share done (kept longest), the candidate reached, primes so
// far, the rate, the time elapsed (dropped first) and the estimate of the time left (kept but for
// the share).
std::vector<StatusField> statusFields(const StatusFigures& figures);

// The fields, two spaces apart, that fit in `width` columns (0: no bound), dropping whole fields
// of least `keep` first; empty when not even one fits.
std::string fitStatusLine(std::vector<StatusField> fields, std::size_t width);

// What the status line adds in a soak: the pass, the soak's time left and the wrong verdicts so
// far.
struct SoakStatus {
  std::int64_t pass = 0;  // from 1
  std::chrono::steady_clock::time_point end;
  std::int64_t earlierWrongVerdicts = 0;       // of the passes before this one
  const measure::CheckAudit* audit = nullptr;  // this pass's, when every verdict is checked
};

// A status line on standard error while a search runs, never on standard output: the fields
// above.
//
// On a terminal (and TERM not "dumb") the line is redrawn in place four times a second, fitted to
// the terminal's width, and cleared when the display ends. When the search's output goes to the
// same terminal, the line is cleared before each write of it and drawn again only once the output
// has ended its line, so that the two never share a line. Elsewhere, `kAlways` writes a plain line
// every five seconds and `kAuto` writes nothing.
class ProgressDisplay final : private WriteWatcher {
 public:
  // `out`: where the search writes its output, watched while the display lasts.
  ProgressDisplay(ProgressMode mode, std::int64_t limit, const TrialDivision& trial,
                  const measure::SearchRecorder& recorder, OutputWriter& out,
                  const SoakStatus* soak = nullptr);
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;
  // Stops the display and clears the status line.
  ~ProgressDisplay();

  // Whether standard error is a terminal that takes a status line.
  static bool onTerminal();

 private:
  void run(const std::stop_token& stop);
  void beforeWrite() noexcept override;
  void afterWrite(std::string_view bytes) noexcept override;

  const std::int64_t limit_;
  const double totalDivisions_;
  const TrialDivision& trial_;
  const measure::SearchRecorder& recorder_;
  OutputWriter& out_;
  const SoakStatus* soak_;
  bool inPlace_ = false;
  bool watching_ = false;
  std::mutex mutex_;
  // Under mutex_: whether the status line is on the screen, whether the output is being written,
  // and whether it has left its last line unended.
  bool shown_ = false;
  bool outputWriting_ = false;
  bool outputMidLine_ = false;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace primesearch::bench
