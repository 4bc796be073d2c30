#include "measure/one_core_rate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

#include "machine/cycle_clock.hpp"
#include "report/report_keys.hpp"
#include "report/report_reader.hpp"

namespace primesearch::measure {

// One core's rate here and now: the path's whole trial, alone on this thread, on candidates from
// the top of the range down, in five windows of 50 ms; the best window's rate, since other work on
// a shared machine can only slow a window down. The same span gives the rate of the time-stamp
// counter.
Calibration measureOneCore(const CheckPath& path, std::int64_t limit) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kWindow = std::chrono::milliseconds(50);
  constexpr int kWindows = 5;
  const Clock::time_point start = Clock::now();
  const std::uint64_t startTicks = ticksNow();
  double best = 0;
  std::int64_t candidate = limit - 1;
  for (int window = 0; window < kWindows; ++window) {
    const Clock::time_point windowStart = Clock::now();
    Clock::time_point now = windowStart;
    std::int64_t divisions = 0;
    while (now - windowStart < kWindow) {
      if (candidate < 2) {
        candidate = limit - 1;
      }
      if (candidate >= 2) {
        divisions += divisionsMade(candidate, path.firstDivisor(candidate));
        --candidate;
      }
      now = Clock::now();
    }
    best = std::max(best, static_cast<double>(divisions) /
                              std::chrono::duration<double>(now - windowStart).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {.divisionsPerSecond = best,
          .ticksPerSecond = static_cast<double>(ticksNow() - startTicks) / seconds};
}

double measureTickRate() {
  using Clock = std::chrono::steady_clock;
  // The counter runs at a constant rate whether the thread runs or sleeps.
  const Clock::time_point start = Clock::now();
  const std::uint64_t startTicks = ticksNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint64_t endTicks = ticksNow();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(endTicks - startTicks) / seconds;
}

std::optional<GivenOneCoreRate> oneCoreRateFrom(const std::string& text, std::string& error) {
  namespace keys = report_keys;
  std::size_t end = 0;
  double number = 0;
  try {
    number = std::stod(text, &end);
  } catch (const std::exception&) {
    end = 0;
  }
  if (end != 0 && end == text.size()) {
    if (!std::isfinite(number) || !(number > 0)) {
      error = "one core's rate must be a positive number of divisions per second: '" + text + "'";
      return std::nullopt;
    }
    return GivenOneCoreRate{.divisionsPerSecond = number, .source = "given", .path = {}};
  }
  ReadReport file = readReport(text);
  if (!file.report) {
    error = "neither a number nor a report: " + file.error;
    return std::nullopt;
  }
  const nlohmann::json& report = *file.report;
  // Any member may be missing or of another type in a file from elsewhere.
  auto member = [](const nlohmann::json& object, const char* key) {
    return object.is_object() && object.contains(key) ? object[key] : nlohmann::json();
  };
  const nlohmann::json rate = member(member(report, keys::kOneCore), keys::kDivisionsPerSecond);
  if (!rate.is_number() || !(rate.get<double>() > 0) || !std::isfinite(rate.get<double>())) {
    error = "'" + text + "' holds no one core's rate";
    return std::nullopt;
  }
  const nlohmann::json path = member(member(report, keys::kContext), keys::kPath);
  return GivenOneCoreRate{.divisionsPerSecond = rate.get<double>(),
                          .source = "from " + text,
                          .path = path.is_string() ? path.get<std::string>() : std::string()};
}

double efficiencyOf(double divisionsPerSecond, std::size_t threadsDividing,
                    double oneCoreDivisionsPerSecond) noexcept {
  const double ideal = static_cast<double>(threadsDividing) * oneCoreDivisionsPerSecond;
  // With no rate to compare with (a search with nothing to divide) there is no efficiency.
  return ideal > 0 ? divisionsPerSecond / ideal : std::numeric_limits<double>::quiet_NaN();
}

std::size_t threadsDividing(std::size_t workers, std::size_t processorsUsable) noexcept {
  return std::max<std::size_t>(1, std::min(workers + 1, processorsUsable));
}

}  // namespace primesearch::measure
