#include "bench_tool/progress.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace primesearch::bench {

namespace {

// The logarithmic integral li(x) = Ei(ln x), by the series Ei(t) = gamma + ln t + sum t^k / (k k!).
double logarithmicIntegral(double x) {
  constexpr double kEulerGamma = 0.57721566490153286;
  const double t = std::log(x);
  double term = 1;
  double sum = 0;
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
  while (done < text.size()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (written <= 0) {
      return;  // the status line is a courtesy; a failure to show it stops nothing
    }
    done += static_cast<std::size_t>(written);
  }
}

std::string duration(double seconds) {
  if (!(seconds >= 0) || seconds > 1e7) {
    return "?";
  }
  const auto whole = static_cast<long long>(seconds + 0.5);
  if (whole >= 3600) {
    return fmt::format("{}h{:02}m", whole / 3600, whole % 3600 / 60);
  }
  if (whole >= 60) {
    return fmt::format("{}m{:02}s", whole / 60, whole % 60);
  }
  return fmt::format("{}s", whole);
}

// Whether both descriptors are the one terminal.
bool sameTerminal(int first, int second) {
  struct stat firstStatus {};
  struct stat secondStatus {};
  return isatty(first) == 1 && isatty(second) == 1 && fstat(first, &firstStatus) == 0 &&
         fstat(second, &secondStatus) == 0 && firstStatus.st_rdev == secondStatus.st_rdev;
}

}  // namespace

std::vector<StatusField> statusFields(const StatusFigures& figures) {
  return {
      {.text = fmt::format("{:5.1f}%", 100 * figures.share), .keep = 5},
      {.text = fmt::format("candidate {} of {}", figures.reached, figures.limit), .keep = 3},
      {.text = fmt::format("primes {}", figures.primes), .keep = 1},
      {.text = fmt::format("{:.3g} divisions/s", figures.divisionsPerSecond), .keep = 2},
      {.text = duration(figures.elapsedSeconds) + " elapsed", .keep = 0},
      {.text = "ETA " + duration(figures.leftSeconds), .keep = 4},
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
  return std::max(0.0, logarithmicIntegral(n * n) - 2 * logarithmicIntegral(n));
}

bool ProgressDisplay::onTerminal() {
  const char* term = std::getenv("TERM");
  return isatty(STDERR_FILENO) == 1 && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

ProgressDisplay::ProgressDisplay(ProgressMode mode, std::int64_t limit, const TrialDivision& trial,
                                 const measure::SearchRecorder& recorder, OutputWriter& out,
                                 const SoakStatus* soak)
    : limit_(limit),
      totalDivisions_(estimatedDivisions(limit)),
      trial_(trial),
      recorder_(recorder),
      out_(out),
      soak_(soak) {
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
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

ProgressDisplay::~ProgressDisplay() {
  if (watching_) {
    out_.watch(nullptr);
  }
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

void ProgressDisplay::beforeWrite() noexcept {
  const std::lock_guard lock(mutex_);
  outputWriting_ = true;
  if (shown_) {
    writeAll("\r\x1b[K");
    shown_ = false;
  }
}

void ProgressDisplay::afterWrite(std::string_view bytes) noexcept {
  const std::lock_guard lock(mutex_);
  outputWriting_ = false;
  if (!bytes.empty()) {
    outputMidLine_ = bytes.back() != '\n';
  }
}

void ProgressDisplay::run(const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  const auto interval = inPlace_ ? std::chrono::milliseconds(250) : std::chrono::milliseconds(5000);
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  std::int64_t lastDivisions = trial_.divisions();
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    wake_.wait_for(lock, stop, interval, [] { return false; });
    if (stop.stop_requested()) {
      break;
    }
    const Clock::time_point now = Clock::now();
    const std::int64_t divisions = trial_.divisions();
    const double rate = static_cast<double>(divisions - lastDivisions) /
                        std::chrono::duration<double>(now - last).count();
    last = now;
    lastDivisions = divisions;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const double share =
        totalDivisions_ > 0 ? std::min(1.0, static_cast<double>(divisions) / totalDivisions_) : 0;
    std::vector<StatusField> fields =
        statusFields({.share = share,
                      .reached = recorder_.candidateReached(),
                      .limit = limit_,
                      .primes = recorder_.primesSoFar(),
                      .divisionsPerSecond = rate,
                      .elapsedSeconds = elapsed,
                      .leftSeconds = share > 0 ? elapsed * (1 - share) / share : -1});
    if (soak_ != nullptr) {
      const std::int64_t wrong =
          soak_->earlierWrongVerdicts + (soak_->audit != nullptr ? soak_->audit->errorCount() : 0);
      const double soakLeft = std::chrono::duration<double>(soak_->end - now).count();
      fields.insert(
          fields.begin(),
          {{.text = fmt::format("pass {}", soak_->pass), .keep = 3},
           {.text = duration(std::max(0.0, soakLeft)) + " of the soak left", .keep = 4},
           {.text = fmt::format("{} wrong verdict{}", wrong, wrong == 1 ? "" : "s"), .keep = 6}});
    }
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
    writeAll("\r" + fitStatusLine(fields, width) + "\x1b[K");
    shown_ = true;
  }
}

}  // namespace primesearch::bench
