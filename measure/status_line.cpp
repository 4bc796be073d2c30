/*
 * Draws a progress line on standard error from a background thread and works out the figures for
 * it. DivisionsProgress turns counts of divisions into a share, a rate and a time left,
 * statusFields words them, and fitStatusLine drops fields until the rest fit. The thread asks its
 * callback for fields at each interval, while beforeWrite and afterWrite bracket the writes of the
 * search's output. mutex_ orders the two sides, and the flags under it decide whether the line
 * must be cleared or may be drawn.
 */
#include "measure/status_line.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace primesearch::measure {

namespace {

// The logarithmic integral li(x) = Ei(ln x), by the series Ei(t) = gamma + ln t + sum t^k / (k k!).
double logarithmicIntegral(double x) {
  constexpr double kEulerGamma = 0.57721566490153286;
  // x must be above 1, or the logarithm of t below is not finite; estimatedDivisions passes at
  // least 4.
  const double t = std::log(x);
  double term = 1;
  double sum = 0;
  // term is t^k / k!. The addends grow until k nears t and then shrink, so the loop ends once one
  // is too small to change the sum.
  for (int k = 1; k < 400; ++k) {
    term *= t / k;
    const double addend = term / k;
    sum += addend;
    if (addend < sum * 1e-17) {
      break;
    }
  }
  return kEulerGamma + std::log(t) + sum;
}

void writeAll(const std::string& text) {
  std::size_t done = 0;
  // write may accept only part of the text, so each round goes on from what has been taken.
  while (done < text.size()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (written <= 0) {
      return;  // the status line is a courtesy; a failure to show it stops nothing
    }
    done += static_cast<std::size_t>(written);
  }
}

// Whether both descriptors are the one terminal.
bool sameTerminal(int first, int second) {
  struct stat firstStatus {};
  struct stat secondStatus {};
  // st_rdev identifies the device itself, so two different terminals compare unequal although both
  // pass isatty.
  return isatty(first) == 1 && isatty(second) == 1 && fstat(first, &firstStatus) == 0 &&
         fstat(second, &secondStatus) == 0 && firstStatus.st_rdev == secondStatus.st_rdev;
}

}  // namespace

std::string statusDuration(double seconds) {
  // The negated comparison catches NaN as well as the -1 of an unknown time, and the upper bound
  // keeps the cast below in range.
  if (!(seconds >= 0) || seconds > 1e7) {
    return "?";
  }
  // Rounding comes before the choice of form, so 59.6 shows as 1m00s and not as 60s.
  const auto whole = static_cast<long long>(seconds + 0.5);
  if (whole >= 3600) {
    return fmt::format("{}h{:02}m", whole / 3600, whole % 3600 / 60);
  }
  if (whole >= 60) {
    return fmt::format("{}m{:02}s", whole / 60, whole % 60);
  }
  return fmt::format("{}s", whole);
}

std::vector<StatusField> statusFields(const StatusFigures& figures) {
  return {
      {.text = fmt::format("{:5.1f}%", 100 * figures.share), .keep = 5},
      {.text = fmt::format("candidate {} of {}", figures.reached, figures.limit), .keep = 3},
      {.text = fmt::format("primes {}", figures.primes), .keep = 1},
      {.text = fmt::format("{:.3g} divisions/s", figures.divisionsPerSecond), .keep = 2},
      {.text = statusDuration(figures.elapsedSeconds) + " elapsed", .keep = 0},
      {.text = "ETA " + statusDuration(figures.leftSeconds), .keep = 4},
  };
}

std::string fitStatusLine(std::vector<StatusField> fields, std::size_t width) {
  auto length = [&fields] {
    std::size_t total = 0;
    for (const StatusField& field : fields) {
      total += (total == 0 ? 0 : 2) + field.text.size();
    }
    return total;
  };
  // One field goes per round. With the fields of statusFields the order is elapsed, primes, rate,
  // candidate, ETA, and last the share.
  while (width != 0 && !fields.empty() && length() > width) {
    fields.erase(std::min_element(
        fields.begin(), fields.end(),
        [](const StatusField& one, const StatusField& other) { return one.keep < other.keep; }));
  }
  std::string line;
  for (const StatusField& field : fields) {
    line += (line.empty() ? "" : "  ") + field.text;
  }
  return line;
}

double estimatedDivisions(std::int64_t limit) {
  if (limit <= 3) {
    return 0;  // no candidate above 2, whose trial is empty
  }
  const auto n = static_cast<double>(limit);
  // For a limit of 100 this is about 1246 - 2 * 30.1, or 1186 divisions.
  return std::max(0.0, logarithmicIntegral(n * n) - 2 * logarithmicIntegral(n));
}

// Members are initialised in the order of their declaration, which shareBefore_ and last_ depend
// on, as they read totalDivisions_ and start_. An estimate of 0 gives a share of 0 instead of a
// division by zero.
DivisionsProgress::DivisionsProgress(std::int64_t limit, std::int64_t divisionsAtStart,
                                     double divisionsBefore)
    : limit_(limit),
      totalDivisions_(estimatedDivisions(limit)),
      shareBefore_(totalDivisions_ > 0 ? std::min(1.0, divisionsBefore / totalDivisions_) : 0),
      start_(Clock::now()),
      last_(start_),
      lastDivisions_(divisionsAtStart) {}

StatusFigures DivisionsProgress::read(std::int64_t divisions, std::int64_t reached,
                                      std::int64_t primes) {
  const Clock::time_point now = Clock::now();
  // The rate must be taken before last_ and lastDivisions_ move on, since it covers only the span
  // since the previous reading.
  const double rate = static_cast<double>(divisions - lastDivisions_) /
                      std::chrono::duration<double>(now - last_).count();
  last_ = now;
  lastDivisions_ = divisions;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double share =
      totalDivisions_ > 0
          ? std::min(1.0, shareBefore_ + static_cast<double>(divisions) / totalDivisions_)
          : 0;
  // The time left scales the elapsed time by what this search did itself: going from 0.5 to 0.6 in
  // 10 s leaves 10 * 0.4 / 0.1 = 40 s. With no gain yet the time left is -1, shown as "?".
  const double shareOfThisSearch = share - shareBefore_;
  return {.share = share,
          .reached = reached,
          .limit = limit_,
          .primes = primes,
          .divisionsPerSecond = rate,
          .elapsedSeconds = elapsed,
          .leftSeconds = shareOfThisSearch > 0 ? elapsed * (1 - share) / shareOfThisSearch : -1};
}

bool StatusLine::onTerminal() {
  const char* term = std::getenv("TERM");
  return isatty(STDERR_FILENO) == 1 && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

StatusLine::StatusLine(ProgressMode mode, OutputWriter& out, Fields fields)
    : out_(out), fields_(std::move(fields)) {
  if (mode == ProgressMode::kNever) {
    return;
  }
  inPlace_ = onTerminal();
  if (!inPlace_ && mode == ProgressMode::kAuto) {
    return;
  }
  if (inPlace_ && sameTerminal(out.fd(), STDERR_FILENO)) {
    out_.watch(this);
    watching_ = true;
  }
  // The thread starts last, because run() reads inPlace_ without further checks and it must not
  // change from here on.
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

StatusLine::~StatusLine() {
  if (watching_) {
    out_.watch(nullptr);
  }
  // No thread was started if the constructor returned early, so there is nothing to stop or clear.
  if (!thread_.joinable()) {
    return;
  }
  thread_.request_stop();
  wake_.notify_all();
  thread_.join();
  if (shown_) {
    writeAll("\r\x1b[K");
  }
}

void StatusLine::writeBeside(std::string_view lines) {
  const std::lock_guard lock(mutex_);
  if (shown_) {
    writeAll("\r\x1b[K");
    shown_ = false;
  }
  writeAll(std::string(lines));
}

void StatusLine::beforeWrite() noexcept {
  const std::lock_guard lock(mutex_);
  // The mutex is released when this returns, before the output is written, so it is this flag that
  // keeps run() from drawing in the meantime.
  outputWriting_ = true;
  if (shown_) {
    writeAll("\r\x1b[K");
    shown_ = false;
  }
}

void StatusLine::afterWrite(std::string_view bytes) noexcept {
  const std::lock_guard lock(mutex_);
  outputWriting_ = false;
  // An empty write leaves the cursor where it was, so the earlier answer stands.
  if (!bytes.empty()) {
    outputMidLine_ = bytes.back() != '\n';
  }
}

void StatusLine::run(const std::stop_token& stop) {
  const auto interval = inPlace_ ? std::chrono::milliseconds(250) : std::chrono::milliseconds(5000);
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // The wait gives up mutex_ while it sleeps. Its predicate is never true, so only the end of
    // the interval or a stop request ends it.
    wake_.wait_for(lock, stop, interval, [] { return false; });
    if (stop.stop_requested()) {
      break;
    }
    // The callback runs with mutex_ held, so it must not call writeBeside or write to the watched
    // output, which would wait for the same mutex.
    const std::vector<StatusField> fields = fields_();
    if (!inPlace_) {
      writeAll("progress: " + fitStatusLine(fields, 0) + "\n");
      continue;
    }
    if (outputWriting_ || outputMidLine_) {
      continue;  // drawn again once the output has ended its line
    }
    winsize size{};
    // The last column would wrap on some terminals.
    const std::size_t width =
        ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1U : 0;
    // The new text overwrites the old from the first column, and the erase at the end removes what
    // a longer line left behind.
    writeAll("\r" + fitStatusLine(fields, width) + "\x1b[K");
    shown_ = true;
  }
}

}  // namespace primesearch::measure
