#pragma once

// The live status line of a search on standard error: its fields, how they are fitted to a
// terminal's width, the estimate of the work that a search takes, and the drawing itself, which
// keeps clear of the search's own output on the same terminal.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "search/output.hpp"

namespace primesearch::measure {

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

// A span of time as the status line shows it (45s, 3m07s, 2h05m), or "?" when it is not known.
std::string statusDuration(double seconds);

// The share done, the rate and the time left of a search, from the divisions it has made by each
// reading: the share against the estimate for the whole search, the rate since the last reading,
// and the time left at this search's own pace so far. A search that goes on from an earlier one
// starts with `divisionsBefore` of the work done, which its own pace does not include.
class DivisionsProgress {
 public:
  DivisionsProgress(std::int64_t limit, std::int64_t divisionsAtStart, double divisionsBefore = 0);

  StatusFigures read(std::int64_t divisions, std::int64_t reached, std::int64_t primes);

 private:
  using Clock = std::chrono::steady_clock;
  std::int64_t limit_;
  double totalDivisions_;
  double shareBefore_;
  Clock::time_point start_;
  Clock::time_point last_;
  std::int64_t lastDivisions_;
};

// A status line on standard error, never on standard output, with the fields that `fields` gives
// at each drawing (called on the line's own thread).
//
// On a terminal (and TERM not "dumb") the line is redrawn in place four times a second, fitted to
// the terminal's width, and cleared when the line ends. When the search's output goes to the
// same terminal, the line is cleared before each write of it and drawn again only once the output
// has ended its line, so that the two never share a line. Elsewhere, `kAlways` writes a plain line
// every five seconds and `kAuto` writes nothing.
class StatusLine final : private WriteWatcher {
 public:
  using Fields = std::function<std::vector<StatusField>()>;

  // `out`: where the search writes its output, watched while the line lasts.
  StatusLine(ProgressMode mode, OutputWriter& out, Fields fields);
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;
  // Stops the drawing and clears the line.
  ~StatusLine();

  // Writes whole lines to standard error, as a message of the program's, on a line of their own:
  // the status line, when it is on the screen, is cleared first and drawn again at its next turn.
  void writeBeside(std::string_view lines);

  // Whether standard error is a terminal that takes a status line.
  static bool onTerminal();

 private:
  void run(const std::stop_token& stop);
  void beforeWrite() noexcept override;
  void afterWrite(std::string_view bytes) noexcept override;

  OutputWriter& out_;
  Fields fields_;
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

}  // namespace primesearch::measure
