#include "bench_tool/progress.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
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

}  // namespace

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
                                 const measure::SearchRecorder& recorder)
    : limit_(limit),
      totalDivisions_(estimatedDivisions(limit)),
      trial_(trial),
      recorder_(recorder) {
  if (mode == ProgressMode::kNever) {
    return;
  }
  inPlace_ = onTerminal();
  if (!inPlace_ && mode == ProgressMode::kAuto) {
    return;
  }
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

ProgressDisplay::~ProgressDisplay() {
  if (!thread_.joinable()) {
    return;
  }
  thread_.request_stop();
  wake_.notify_all();
  thread_.join();
  if (inPlace_) {
    writeAll("\r\x1b[K");
  }
}

std::string ProgressDisplay::statusText(double elapsedSeconds, double rate) const {
  const auto done = static_cast<double>(trial_.divisions());
  const double share = totalDivisions_ > 0 ? std::min(1.0, done / totalDivisions_) : 0;
  const double left = share > 0 ? elapsedSeconds * (1 - share) / share : -1;
  return fmt::format(
      "{:5.1f}%  candidate {} of {}  primes {}  {:.3g} divisions/s  {} elapsed  ETA {}",
      100 * share, recorder_.candidateReached(), limit_, recorder_.primesSoFar(), rate,
      duration(elapsedSeconds), duration(left));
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
    std::string text = statusText(std::chrono::duration<double>(now - start).count(), rate);
    if (inPlace_) {
      winsize size{};
      if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
          text.size() >= size.ws_col) {
        text.resize(size.ws_col - 1U);  // the last column would wrap on some terminals
      }
      writeAll("\r" + text + "\x1b[K");
    } else {
      writeAll("progress: " + text + "\n");
    }
  }
}

}  // namespace primesearch::bench
