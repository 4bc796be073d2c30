#include "bench_tool/compare/comparison.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "measure/rank_test.hpp"
#include "measure/statistics.hpp"
#include "report/report_keys.hpp"

namespace primesearch::bench {

using nlohmann::json;
namespace keys = measure::report_keys;

namespace {

struct ComparedFigure {
  const char* key;
  const char* label;
  bool higherIsBetter;
  bool decides;
  double scale;
};

// Wall time, divisions per second and efficiency decide: nine more figures tested at 0.05 each
// would show one moving by chance in about a third of the comparisons of a build with itself.
constexpr ComparedFigure kFigures[] = {
    {keys::kWallSeconds, "wall time (s)", false, true, 1},
    {keys::kDivisionsPerSecond, "divisions per second", true, true, 1},
    {keys::kEfficiencyFraction, "efficiency (%)", true, true, 100},
    {"check_seconds.p50", "check latency p50 (s)", false, false, 1},
    {"check_seconds.p90", "check latency p90 (s)", false, false, 1},
    {"check_seconds.p99", "check latency p99 (s)", false, false, 1},
    {"check_seconds.max", "check latency max (s)", false, false, 1},
    {"channel_wait_seconds.p50", "channel wait p50 (s)", false, false, 1},
    {"channel_wait_seconds.p90", "channel wait p90 (s)", false, false, 1},
    {"channel_wait_seconds.p99", "channel wait p99 (s)", false, false, 1},
    {"channel_wait_seconds.max", "channel wait max (s)", false, false, 1},
    {kWorkerSpreadKey, "workers' divisions spread (%)", false, false, 100},
};

const json& member(const json& object, std::string_view key) {
  static const json kAbsent;
  if (!object.is_object()) {
    return kAbsent;
  }
  const auto found = object.find(key);
  return found == object.end() ? kAbsent : *found;
}

std::optional<double> workerSpread(const json& run) {
  const json& threads = member(run, keys::kThreads);
  if (!threads.is_array() || threads.size() < 3) {
    return std::nullopt;  // fewer than two workers: no spread among them
  }
  std::vector<double> divisions;
  for (std::size_t at = 1; at < threads.size(); ++at) {
    const json& count = member(threads[at], keys::kDivisions);
    if (!count.is_number()) {
      return std::nullopt;
    }
    divisions.push_back(count.get<double>());
  }
  const measure::Spread spread = measure::spreadOf(divisions);
  if (!(spread.mean > 0)) {
    return std::nullopt;
  }
  return (spread.max - spread.min) / spread.mean;
}

// A figure of one run, by its key ("check_seconds.p99"); nothing when the run does not give it.
std::optional<double> figureOf(const json& run, std::string_view key) {
  if (key == kWorkerSpreadKey) {
    return workerSpread(run);
  }
  const json* value = &run;
  for (std::size_t at = 0; at <= key.size();) {
    const std::size_t dot = std::min(key.find('.', at), key.size());
    value = &member(*value, key.substr(at, dot - at));
    at = dot + 1;
  }
  if (!value->is_number()) {
    return std::nullopt;
  }
  return value->get<double>();
}

// The runs that did their whole work: an interrupted run's figures are of a shorter search.
std::vector<json> completeRuns(const json& report) {
  std::vector<json> runs;
  for (const json& run : member(report, keys::kRuns)) {
    if (member(run, keys::kInterrupted) != true) {
      runs.push_back(run);
    }
  }
  return runs;
}

std::string shown(const json& value) {
  if (value.is_null()) {
    return "(none)";
  }
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_number_float()) {
    return fmt::format("{:.4g}", value.get<double>());
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void listDifferences(const json& oldReport, const json& newReport, Comparison& comparison) {
  auto differ = [&comparison](const std::string& what, const json& oldValue, const json& newValue) {
    if (oldValue != newValue) {
      comparison.differences.push_back({what, shown(oldValue), shown(newValue)});
    }
  };
  const json& oldProgram = member(oldReport, keys::kProgram);
  const json& newProgram = member(newReport, keys::kProgram);
  for (const char* key : {keys::kName, keys::kVersion, keys::kCommit}) {
    differ(std::string("program ") + key, member(oldProgram, key), member(newProgram, key));
  }
  differ(keys::kHost, member(oldReport, keys::kHost), member(newReport, keys::kHost));
  // Every setting and every fact of the machine, but those that differ from one run to the next.
  const std::set<std::string> passing{"load_average", "warnings", "path_reason"};
  for (const char* section : {keys::kSettings, keys::kContext}) {
    const json& oldSection = member(oldReport, section);
    const json& newSection = member(newReport, section);
    std::set<std::string> names;
    for (const json* side : {&oldSection, &newSection}) {
      if (side->is_object()) {
        for (const auto& [name, value] : side->items()) {
          names.insert(name);
        }
      }
    }
    for (const std::string& name : names) {
      if (name != keys::kLimit && passing.count(name) == 0) {
        differ(name, member(oldSection, name), member(newSection, name));
      }
    }
  }
  const json& oldOneCore = member(oldReport, keys::kOneCore);
  const json& newOneCore = member(newReport, keys::kOneCore);
  if (oldOneCore != newOneCore) {
    // As many digits as it takes to tell the two rates apart.
    auto rate = [](const json& oneCore, int digits) {
      const json& value = member(oneCore, keys::kDivisionsPerSecond);
      return (value.is_number() ? fmt::format("{:.{}g}", value.get<double>(), digits)
                                : shown(value)) +
             " (" + shown(member(oneCore, keys::kSource)) + ")";
    };
    int digits = 4;
    while (digits < 17 && rate(oldOneCore, digits) == rate(newOneCore, digits) &&
           member(oldOneCore, keys::kDivisionsPerSecond) !=
               member(newOneCore, keys::kDivisionsPerSecond)) {
      ++digits;
    }
    comparison.differences.push_back(
        {"one core's rate", rate(oldOneCore, digits), rate(newOneCore, digits)});
  }
}

void judge(FigureRow& row, double thresholdPercent) {
  row.oldMedian = measure::spreadOf(row.oldValues).median;
  row.newMedian = measure::spreadOf(row.newValues).median;
  if (row.oldMedian != 0) {
    row.changePercent = (row.newMedian - row.oldMedian) / std::abs(row.oldMedian) * 100;
  }
  if (row.oldValues.size() < kFewestRunsToTest || row.newValues.size() < kFewestRunsToTest) {
    row.judgement = Judgement::kNoTest;
    return;
  }
  const measure::RankTest test = measure::mannWhitney(row.oldValues, row.newValues);
  row.pValue = test.pValue;
  row.exact = test.exact;
  const bool beyond = row.changePercent ? std::abs(*row.changePercent) > thresholdPercent
                                        : row.newMedian != row.oldMedian;
  if (test.pValue >= kSignificance || !beyond) {
    row.judgement = Judgement::kSame;
    return;
  }
  const bool higher = row.newMedian > row.oldMedian;
  row.judgement = higher == row.higherIsBetter ? Judgement::kBetter : Judgement::kWorse;
}

}  // namespace

bool Comparison::regressed() const {
  return std::any_of(rows.begin(), rows.end(), [](const FigureRow& row) {
    return row.decides && row.judgement == Judgement::kWorse;
  });
}

bool Comparison::tested() const {
  return std::any_of(rows.begin(), rows.end(),
                     [](const FigureRow& row) { return row.judgement != Judgement::kNoTest; });
}

Comparison compareReports(const json& oldReport, const json& newReport, double thresholdPercent,
                          bool force) {
  Comparison comparison;
  comparison.thresholdPercent = thresholdPercent;
  for (const json* report : {&oldReport, &newReport}) {
    const json& sweep = member(*report, keys::kSweep);
    if (sweep.is_array() && !sweep.empty()) {
      comparison.refusal =
          std::string(report == &oldReport ? "the old" : "the new") +
          " report is a sweep, whose runs have different counts of threads: compare reports of "
          "one count";
      return comparison;
    }
  }
  const json& oldLimit = member(member(oldReport, keys::kSettings), keys::kLimit);
  const json& newLimit = member(member(newReport, keys::kSettings), keys::kLimit);
  if (oldLimit != newLimit) {
    if (!force) {
      comparison.refusal = fmt::format(
          "the runs did different work: limit {} against {} (--force compares them anyway)",
          shown(oldLimit), shown(newLimit));
      return comparison;
    }
    comparison.differences.push_back({keys::kLimit, shown(oldLimit), shown(newLimit)});
  }
  listDifferences(oldReport, newReport, comparison);

  const std::vector<json> oldRuns = completeRuns(oldReport);
  const std::vector<json> newRuns = completeRuns(newReport);
  for (const auto& [runs, report, side] :
       {std::tuple{&oldRuns, &oldReport, "old"}, std::tuple{&newRuns, &newReport, "new"}}) {
    const std::size_t all = member(*report, keys::kRuns).size();
    if (runs->size() < all) {
      comparison.notes.push_back(
          fmt::format("{} of the {} report's {} runs were interrupted and are "
                      "left out",
                      all - runs->size(), side, all));
    }
    const std::size_t failed =
        static_cast<std::size_t>(std::count_if(runs->begin(), runs->end(), [](const json& run) {
          return member(run, keys::kVerdict) == "failed";
        }));
    if (failed > 0) {
      comparison.notes.push_back(
          fmt::format("{} of the {} report's runs failed the check of their list", failed, side));
    }
  }
  const json& oldRate = member(member(oldReport, keys::kOneCore), keys::kDivisionsPerSecond);
  const json& newRate = member(member(newReport, keys::kOneCore), keys::kDivisionsPerSecond);
  const bool sameYardstick = oldRate.is_number() && oldRate == newRate;

  for (const ComparedFigure& compared : kFigures) {
    FigureRow row;
    row.key = compared.key;
    row.label = compared.label;
    row.higherIsBetter = compared.higherIsBetter;
    row.decides = compared.decides;
    row.scale = compared.scale;
    bool everywhere = true;
    for (const auto& [runs, values] :
         {std::pair{&oldRuns, &row.oldValues}, std::pair{&newRuns, &row.newValues}}) {
      for (const json& run : *runs) {
        const std::optional<double> value = figureOf(run, compared.key);
        everywhere = everywhere && value.has_value();
        if (value) {
          values->push_back(*value);
        }
      }
    }
    if (row.oldValues.empty() || row.newValues.empty()) {
      continue;  // not a figure the two share
    }
    if (!everywhere) {
      comparison.notes.push_back(std::string(compared.label) + ": not given by every run");
      continue;
    }
    if (row.key == keys::kEfficiencyFraction && !sameYardstick) {
      comparison.notes.push_back(
          "efficiency not compared: the runs were rated against different one core's rates "
          "(give the new run --one-core-rate OLD.json to rate both alike)");
      continue;
    }
    judge(row, thresholdPercent);
    comparison.rows.push_back(std::move(row));
  }
  return comparison;
}

std::string baselineProblem(const json& baseline, std::int64_t limit, bool sweep) {
  if (sweep) {
    return "--baseline compares runs of one count of threads, and a sweep has several";
  }
  const json& baselineLimit = member(member(baseline, keys::kSettings), keys::kLimit);
  if (baselineLimit != limit) {
    return fmt::format("the baseline did other work: limit {}, where this run's is {}",
                       shown(baselineLimit), limit);
  }
  const json& baselineSweep = member(baseline, keys::kSweep);
  if (baselineSweep.is_array() && !baselineSweep.empty()) {
    return "the baseline is a sweep, whose runs have different counts of threads";
  }
  return "";
}
}  // namespace primesearch::bench
