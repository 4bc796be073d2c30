#include "measure/one_core_rate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>
#include <vector>

#include "concurrency/scheduling.hpp"
#include "machine/cycle_clock.hpp"
#include "machine/timeline.hpp"
#include "report/report_keys.hpp"
#include "report/report_reader.hpp"

namespace primesearch::measure {

// One core's rate here and now: the path's whole trials, alone on this thread, of the candidates
// from 5,000,000 down (a search's mix of primes, which spend their trials in the lanes, and
// composites, which end below the square root), whatever the run's limit: a limit of 10 would
// otherwise time nothing but the cost of starting a trial. Nine windows of 30 ms; the best
// window's rate, since other work on a shared machine can only slow a window down, and the
// median's beside it, whose distance from the best says how steady the machine was. The same span
// gives the rate of the time-stamp counter.
//
// Without a processor of the driver's to measure on, the windows take turns on processors spread
// over those the thread may use: on a shared host one processor may run a third slower than the
// rest for seconds (another guest on its core), and a rate measured there alone rated every thread
// of the search against it.
Calibration measureOneCore(const CheckPath& path, std::int64_t /*limit*/, int processor) {
  using Clock = std::chrono::steady_clock;
  std::optional<ProcessorPin> pin;
  if (processor >= 0) {
    pin.emplace(processor);
  }
  const std::vector<int> spread =
      pin && pin->pinned() ? std::vector<int>() : processorsOfThisProcess();
  constexpr auto kWindow = std::chrono::milliseconds(30);
  constexpr int kWindows = 9;
  constexpr std::int64_t kFirstCandidate = 5'000'000;
  const Clock::time_point start = Clock::now();
  const std::uint64_t startTicks = ticksNow();
  std::array<double, kWindows> rates{};
  std::int64_t candidate = kFirstCandidate;
  for (std::size_t window = 0; window < rates.size(); ++window) {
    std::optional<ProcessorPin> turn;
    if (spread.size() > 1) {
      turn.emplace(spread[window * spread.size() / rates.size()]);
    }
    const Clock::time_point windowStart = Clock::now();
    Clock::time_point now = windowStart;
    std::int64_t divisions = 0;
    while (now - windowStart < kWindow) {
      candidate = candidate > 2 ? candidate - 1 : kFirstCandidate;
      divisions += divisionsMade(candidate, path.firstDivisor(candidate));
      now = Clock::now();
    }
    rates[window] =
        static_cast<double>(divisions) / std::chrono::duration<double>(now - windowStart).count();
  }
  std::sort(rates.begin(), rates.end());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {.divisionsPerSecond = rates.back(),
          .ticksPerSecond = static_cast<double>(ticksNow() - startTicks) / seconds,
          .medianDivisionsPerSecond = rates[kWindows / 2],
          .processor = pin && pin->pinned() ? processor : -1};
}

std::vector<PathRate> measureVectorPathRates(const CheckPath& measured, double measuredRate,
                                             std::int64_t limit, int processor) {
  std::vector<const CheckPath*> own;
  for (const CheckPath& path : checkPaths()) {
    if (path.name != "portable" && path.name != "scalar" && path.isSupported()) {
      own.push_back(&path);
    }
  }
  std::vector<PathRate> rates;
  if (own.size() < 2) {
    return rates;
  }
  for (const CheckPath* path : own) {
    rates.push_back(
        {.path = std::string(path->name),
         .divisionsPerSecond = path == &measured
                                   ? measuredRate
                                   : measureOneCore(*path, limit, processor).divisionsPerSecond});
  }
  return rates;
}

std::optional<std::string> widestPathWarning(const std::vector<PathRate>& rates) {
  if (rates.size() < 2) {
    return std::nullopt;
  }
  const auto fastest =
      std::max_element(rates.begin() + 1, rates.end(), [](const PathRate& a, const PathRate& b) {
        return a.divisionsPerSecond < b.divisionsPerSecond;
      });
  if (rates.front().divisionsPerSecond > fastest->divisionsPerSecond) {
    return std::nullopt;
  }
  return fmt::format(
      "one core's rate on {} ({:.4g} divisions/s) is not above {}'s ({:.4g}): this processor "
      "runs its widest vectors no faster, and --path {} may be the faster choice here",
      rates.front().path, rates.front().divisionsPerSecond, fastest->path,
      fastest->divisionsPerSecond, fastest->path);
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
  std::optional<GivenOneCoreRate> rate = oneCoreRateOf(*file.report, text);
  if (!rate) {
    error = "'" + text + "' holds no one core's rate";
  }
  return rate;
}

std::optional<GivenOneCoreRate> oneCoreRateOf(const nlohmann::json& report,
                                              const std::string& name) {
  namespace keys = report_keys;
  // Any member may be missing or of another type in a file from elsewhere.
  auto member = [](const nlohmann::json& object, const char* key) {
    return object.is_object() && object.contains(key) ? object[key] : nlohmann::json();
  };
  const nlohmann::json rate = member(member(report, keys::kOneCore), keys::kDivisionsPerSecond);
  if (!rate.is_number() || !(rate.get<double>() > 0) || !std::isfinite(rate.get<double>())) {
    return std::nullopt;
  }
  const nlohmann::json path = member(member(report, keys::kContext), keys::kPath);
  return GivenOneCoreRate{.divisionsPerSecond = rate.get<double>(),
                          .source = "from " + name,
                          .path = path.is_string() ? path.get<std::string>() : std::string()};
}

void addOneCoreRateOption(CLI::App& app, std::optional<GivenOneCoreRate>& target) {
  // The file is read once, by the option's check, so that a pipe or a FIFO (<(...), /dev/stdin)
  // gives the run what it gave the check.
  app.add_option_function<std::string>(
         "--one-core-rate", [](const std::string&) {},
         "one core's divisions per second, a number or the rate the report in FILE used, in "
         "place of measuring it again, so that runs made at different times are rated alike")
      ->type_name("FILE|NUMBER")
      ->check(CLI::Validator(
          [&target](std::string& text) {
            std::string problem;
            target = oneCoreRateFrom(text, problem);
            return target ? std::string() : problem;
          },
          "", ""));
}

std::optional<std::string> aboveOneCoreWarning(double highest, double oneCoreDivisionsPerSecond,
                                               const std::string& source) {
  if (!(highest > 1)) {
    return std::nullopt;
  }
  return fmt::format(
      "an efficiency of {:.1f}% is above 100%: one core's rate ({:.4g} divisions/s, {}) is below "
      "what a thread of the search divided, so it was measured while other work slowed this "
      "processor, or is another machine's; every efficiency here reads high by as much "
      "(--one-core-rate takes a rate measured on a quiet machine)",
      100 * highest, oneCoreDivisionsPerSecond, source);
}

double efficiencyOf(double divisionsPerSecond, std::size_t threadsDividing,
                    double oneCoreDivisionsPerSecond) noexcept {
  const double ideal = static_cast<double>(threadsDividing) * oneCoreDivisionsPerSecond;
  // A search with nothing to divide (a limit of 2 or 3), or no rate to compare with, has no
  // efficiency: not 0%, which would say that it used none of the machine.
  return ideal > 0 && divisionsPerSecond > 0 ? divisionsPerSecond / ideal
                                             : std::numeric_limits<double>::quiet_NaN();
}

std::size_t threadsDividing(std::size_t workers, std::size_t processorsUsable) noexcept {
  return std::max<std::size_t>(1, std::min(workers + 1, processorsUsable));
}

}  // namespace primesearch::measure
