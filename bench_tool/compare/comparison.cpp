#include "bench_tool/compare/comparison.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "bench_tool/compare/change_statistics.hpp"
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
  const char* unit;
  bool higherIsBetter;
  bool decides;
  double scale;
};

// Wall time, divisions per second and efficiency decide: nine more figures tested at 0.05 each
// would show one moving by chance in about a third of the comparisons of a build with itself, so
// those are judged on p-values corrected for their number. The latencies are in microseconds, as
// the report shows them.
constexpr ComparedFigure kFigures[] = {
    {keys::kWallSeconds, "wall time (s)", "s", false, true, 1},
    {keys::kDivisionsPerSecond, "divisions per second", "divisions/s", true, true, 1},
    {keys::kEfficiencyFraction, "efficiency (%)", "%", true, true, 100},
    {"check_seconds.p50", "check latency p50 (us)", "us", false, false, 1e6},
    {"check_seconds.p90", "check latency p90 (us)", "us", false, false, 1e6},
    {"check_seconds.p99", "check latency p99 (us)", "us", false, false, 1e6},
    {"check_seconds.max", "check latency max (us)", "us", false, false, 1e6},
    {"channel_wait_seconds.p50", "channel wait p50 (us)", "us", false, false, 1e6},
    {"channel_wait_seconds.p90", "channel wait p90 (us)", "us", false, false, 1e6},
    {"channel_wait_seconds.p99", "channel wait p99 (us)", "us", false, false, 1e6},
    {"channel_wait_seconds.max", "channel wait max (us)", "us", false, false, 1e6},
    {kWorkerSpreadKey, "workers' divisions spread (%)", "%", false, false, 100},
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

std::string shown(const json& value) {
  if (value.is_null()) {
    return "(none)";
  }
  if (value.is_string()) {
    return escapedText(value.get<std::string>());
  }
  if (value.is_number_float()) {
    return fmt::format("{:.4g}", value.get<double>());
  }
  return escapedText(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The settings and facts of the machine that belong to one run rather than to the work or the
// machine, and the members of a report that differ from one report of the same work to the next.
const std::set<std::string, std::less<>> kPassing{"load_average", "warnings", "path_reason"};
// The facts that make another machine: a change between two of them is the machine's as much as
// the program's.
const std::set<std::string, std::less<>> kMachine{
    keys::kHost, keys::kCpuModel, keys::kProcessorsUsable, keys::kProcessorsAllowed, keys::kPath};
constexpr char kOneCoreDifference[] = "one core's rate";
// How many times one side's coefficient of variation may pass the other's before the two are
// taken to have met different machines.
constexpr double kSpreadApart = 3;
// The intervals sort every pair of values (of rounds, or of an old and a new run): past this many
// rounds, or about as many runs a side, they would take more memory than a comparison should, and
// are left out (a report from elsewhere may list millions of runs).
constexpr std::size_t kMostPairsForAnInterval = 2048;

std::vector<Comparison::Difference> differencesOf(const json& oldReport, const json& newReport) {
  std::vector<Comparison::Difference> differences;
  auto differ = [&differences](const std::string& what, const json& oldValue,
                               const json& newValue) {
    if (oldValue != newValue) {
      differences.push_back({what, shown(oldValue), shown(newValue)});
    }
  };
  const json& oldProgram = member(oldReport, keys::kProgram);
  const json& newProgram = member(newReport, keys::kProgram);
  for (const char* key : {keys::kName, keys::kVersion, keys::kCommit}) {
    differ(std::string("program ") + key, member(oldProgram, key), member(newProgram, key));
  }
  differ(keys::kHost, member(oldReport, keys::kHost), member(newReport, keys::kHost));
  // Every setting and every fact of the machine, but those that differ from one run to the next.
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
      if (name != keys::kLimit && kPassing.count(name) == 0) {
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
    differences.push_back({kOneCoreDifference, rate(oldOneCore, digits), rate(newOneCore, digits)});
  }
  return differences;
}

// A warning of a side's reports, and how many gave one of its words with other figures.
struct SideWarning {
  std::string first;
  std::string shape;
  std::size_t times = 0;
};

// One side's runs taken together: those that did their whole work (an interrupted run's figures
// are of a shorter search), and what the machine was doing while they ran.
struct Side {
  const char* name = "";  // "old" or "new"
  std::vector<json> complete;
  std::size_t listed = 0;
  std::size_t failed = 0;
  std::vector<double> loads;          // the load average over a minute at each start
  std::vector<double> otherPrograms;  // processors taken by other programs, as the timeline saw
  double throttledPeriods = 0;
  std::size_t throttledRuns = 0;
  std::size_t runsWithThrottling = 0;  // the runs whose throttling was measured
  std::vector<SideWarning> warnings;   // in the order first met
};

std::optional<double> numberAt(const json& value) {
  return value.is_number() ? std::optional<double>(value.get<double>()) : std::nullopt;
}

}  // namespace

std::optional<double> otherProgramsOf(const json& report) {
  double sum = 0;
  std::size_t count = 0;
  for (const json& sample : member(member(report, "timeline"), "samples")) {
    if (const std::optional<double> processors = numberAt(member(sample, kOtherProgramsKey))) {
      sum += *processors;
      ++count;
    }
  }
  return count == 0 ? std::nullopt : std::optional<double>(sum / static_cast<double>(count));
}

namespace {

// A warning's words without its figures: one run's "load average 38.19 at start" and another's
// "load average 43.94 at start" are one warning met twice.
std::string warningShape(const std::string& warning) {
  std::string shape;
  for (const char c : warning) {
    const bool figure = (c >= '0' && c <= '9') || c == '.';
    if (!figure) {
      shape += c;
    } else if (shape.empty() || shape.back() != '#') {
      shape += '#';
    }
  }
  return shape;
}

void addWarnings(const json& warnings, Side& side) {
  for (const json& warning : warnings) {
    if (!warning.is_string()) {
      continue;
    }
    const std::string shape = warningShape(warning.get<std::string>());
    const auto met =
        std::find_if(side.warnings.begin(), side.warnings.end(),
                     [&shape](const SideWarning& seen) { return seen.shape == shape; });
    if (met == side.warnings.end()) {
      side.warnings.push_back({.first = warning.get<std::string>(), .shape = shape, .times = 1});
    } else {
      ++met->times;
    }
  }
}

Side gatherSide(const std::vector<json>& reports, const char* name) {
  Side side;
  side.name = name;
  for (const json& report : reports) {
    const json& context = member(report, keys::kContext);
    addWarnings(member(context, "warnings"), side);
    bool runsCarryLoad = false;
    bool runsCarryOthers = false;
    for (const json& run : member(report, keys::kRuns)) {
      ++side.listed;
      if (const std::optional<double> load = numberAt(member(run, kLoadAtStartKey))) {
        side.loads.push_back(*load);
        runsCarryLoad = true;
      }
      if (const std::optional<double> others = numberAt(member(run, kOtherProgramsKey))) {
        side.otherPrograms.push_back(*others);
        runsCarryOthers = true;
      }
      addWarnings(member(run, kRunWarningsKey), side);
      const json& throttling = member(run, "cpu_throttling");
      if (throttling.is_object()) {
        ++side.runsWithThrottling;
        const std::optional<double> periods = numberAt(member(throttling, "throttled_periods"));
        if (periods && *periods > 0) {
          side.throttledPeriods += *periods;
          ++side.throttledRuns;
        }
      }
      if (member(run, keys::kInterrupted) != true) {
        side.complete.push_back(run);
        side.failed += member(run, keys::kVerdict) == "failed" ? 1U : 0U;
      }
    }
    const json& loads = member(context, "load_average");
    if (!runsCarryLoad && loads.is_array() && !loads.empty() && loads[0].is_number()) {
      side.loads.push_back(loads[0].get<double>());
    }
    if (const std::optional<double> others = otherProgramsOf(report); !runsCarryOthers && others) {
      side.otherPrograms.push_back(*others);
    }
  }
  return side;
}

std::string rangeText(std::vector<double> values, const char* format) {
  if (values.empty()) {
    return "not recorded";
  }
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  if (*low == *high) {
    return fmt::format(fmt::runtime(format), *low);
  }
  return fmt::format(fmt::runtime(format), *low) + " to " +
         fmt::format(fmt::runtime(format), *high);
}

std::string throttlingText(const Side& side) {
  if (side.runsWithThrottling == 0) {
    return "not measured";
  }
  if (side.throttledRuns == 0) {
    return fmt::format("none in {} runs", side.runsWithThrottling);
  }
  return fmt::format("{:.0f} periods in {} of {} runs", side.throttledPeriods, side.throttledRuns,
                     side.runsWithThrottling);
}

// Whether one side's values all lie clearly above the other's: more than a quarter and more than
// one apart, as a load average or a count of processors moves when other work starts or ends.
bool clearlyApart(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || b.empty()) {
    return false;
  }
  const auto [aLow, aHigh] = std::minmax_element(a.begin(), a.end());
  const auto [bLow, bHigh] = std::minmax_element(b.begin(), b.end());
  auto above = [](double low, double high) { return low > high + std::max(1.0, 0.25 * high); };
  return above(*bLow, *aHigh) || above(*aLow, *bHigh);
}

void describeNoise(const Side& old, const Side& fresh, Comparison& comparison) {
  comparison.noise.push_back(
      {"load average at start", rangeText(old.loads, "{:.2f}"), rangeText(fresh.loads, "{:.2f}")});
  if (!old.otherPrograms.empty() || !fresh.otherPrograms.empty()) {
    comparison.noise.push_back({"other programs (processors)",
                                rangeText(old.otherPrograms, "{:.2f}"),
                                rangeText(fresh.otherPrograms, "{:.2f}")});
  }
  comparison.noise.push_back(
      {"throttled by the CPU quota", throttlingText(old), throttlingText(fresh)});
  for (const Side* side : {&old, &fresh}) {
    for (const SideWarning& warning : side->warnings) {
      comparison.sideWarnings.push_back(
          warning.times == 1 ? fmt::format("{}: {}", side->name, escapedText(warning.first))
                             : fmt::format("{}, {} alike (the first shown): {}", side->name,
                                           warning.times, escapedText(warning.first)));
    }
  }
  if (comparison.paired) {
    return;  // each pair shared the machine's state: what moved between rounds cancels
  }
  if (clearlyApart(old.loads, fresh.loads)) {
    comparison.warnings.push_back(fmt::format(
        "the load average at start moved from {} (old) to {} (new): the machine changed between "
        "the two sides, and the change may be its own; interleave them (compare --run) so that "
        "each pair shares the machine's state",
        rangeText(old.loads, "{:.2f}"), rangeText(fresh.loads, "{:.2f}")));
  }
  if (clearlyApart(old.otherPrograms, fresh.otherPrograms)) {
    comparison.warnings.push_back(fmt::format(
        "other programs took {} processors (old) against {} (new)",
        rangeText(old.otherPrograms, "{:.2f}"), rangeText(fresh.otherPrograms, "{:.2f}")));
  }
}

double variationOf(const std::vector<double>& values) {
  const measure::Spread spread = measure::spreadOf(values);
  if (values.size() < 2 || spread.mean == 0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return spread.stddev / std::abs(spread.mean);
}

// The test of one row, paired or not, with the interval that goes with it.
void test(FigureRow& row, bool paired) {
  const measure::Spread oldSpread = measure::spreadOf(row.oldValues);
  const measure::Spread newSpread = measure::spreadOf(row.newValues);
  row.oldMedian = oldSpread.median;
  row.newMedian = newSpread.median;
  row.oldVariation = variationOf(row.oldValues);
  row.newVariation = variationOf(row.newValues);
  if (paired) {
    // Each pair's own change, in percent: the scale on which a load shared by the pair cancels.
    if (!row.pairDifferences.empty()) {
      row.changePercent = measure::spreadOf(row.pairDifferences).median;
    }
    if (row.pairDifferences.size() < kFewestPairsToTest) {
      return;
    }
    const SignedRankTest signedRanks = wilcoxonSignedRank(row.pairDifferences);
    row.pValue = signedRanks.pValue;
    row.exact = signedRanks.exact;
    if (row.pairDifferences.size() <= kMostPairsForAnInterval) {
      const Interval interval = pairedShiftInterval(row.pairDifferences, kIntervalConfidence);
      row.changeLowPercent = interval.low;
      row.changeHighPercent = interval.high;
    }
    return;
  }
  if (row.oldMedian != 0) {
    row.changePercent = (row.newMedian - row.oldMedian) / std::abs(row.oldMedian) * 100;
  }
  if (row.oldValues.size() < kFewestRunsToTest || row.newValues.size() < kFewestRunsToTest) {
    return;
  }
  const measure::RankTest ranks = measure::mannWhitney(row.oldValues, row.newValues);
  row.pValue = ranks.pValue;
  row.exact = ranks.exact;
  if (row.oldMedian != 0 && row.oldValues.size() * row.newValues.size() <=
                                kMostPairsForAnInterval * kMostPairsForAnInterval / 2) {
    const Interval interval = shiftInterval(row.oldValues, row.newValues, kIntervalConfidence);
    row.changeLowPercent = interval.low / std::abs(row.oldMedian) * 100;
    row.changeHighPercent = interval.high / std::abs(row.oldMedian) * 100;
  }
}

void judge(FigureRow& row, double thresholdPercent) {
  const std::optional<double> p = row.judgedPValue();
  if (!p) {
    row.judgement = Judgement::kNoTest;
    return;
  }
  const bool beyond = row.changePercent ? std::abs(*row.changePercent) > thresholdPercent
                                        : row.newMedian != row.oldMedian;
  if (*p >= kSignificance || !beyond) {
    row.judgement = Judgement::kSame;
    return;
  }
  const bool higher = row.changePercent ? *row.changePercent > 0 : row.newMedian > row.oldMedian;
  row.judgement = higher == row.higherIsBetter ? Judgement::kBetter : Judgement::kWorse;
}

// The rows that do not decide are many tests at once: each is judged on its p-value corrected
// for all of them.
void correctTheRowsBeside(std::vector<FigureRow>& rows) {
  std::vector<FigureRow*> tested;
  std::vector<double> pValues;
  for (FigureRow& row : rows) {
    if (!row.decides && row.pValue) {
      tested.push_back(&row);
      pValues.push_back(*row.pValue);
    }
  }
  const std::vector<double> adjusted = holmAdjusted(pValues);
  for (std::size_t at = 0; at < tested.size(); ++at) {
    tested[at]->holmPValue = adjusted[at];
  }
}

// The round of each complete run, when both sides are the two reports of one interleaved session
// and every complete run has its round; otherwise nothing, and the runs are two samples.
std::optional<std::pair<std::map<std::int64_t, const json*>, std::map<std::int64_t, const json*>>>
roundsOf(const std::vector<json>& oldReports, const std::vector<json>& newReports, const Side& old,
         const Side& fresh) {
  if (oldReports.size() != 1 || newReports.size() != 1) {
    return std::nullopt;
  }
  const json& oldSession = member(member(oldReports[0], kInterleavedKey), kSessionKey);
  const json& newSession = member(member(newReports[0], kInterleavedKey), kSessionKey);
  if (!oldSession.is_string() || oldSession != newSession) {
    return std::nullopt;
  }
  std::pair<std::map<std::int64_t, const json*>, std::map<std::int64_t, const json*>> rounds;
  for (const auto& [side, byRound] : {std::pair{&old, &rounds.first}, {&fresh, &rounds.second}}) {
    for (const json& run : side->complete) {
      const json& round = member(run, kRoundKey);
      if (!round.is_number_integer() || !byRound->emplace(round.get<std::int64_t>(), &run).second) {
        return std::nullopt;
      }
    }
  }
  return rounds;
}

}  // namespace

std::string escapedText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // U+0080 to U+009F, two bytes in UTF-8: the C1 controls, which a terminal may obey as an
    // escape sequence's start (U+009B opens one).
    const bool c1 = byte == 0xC2 && at + 1 < text.size() &&
                    static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[at + 1]) <= 0x9F;
    if (c1) {
      escaped += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++at]));
    } else if (byte == '\\') {
      escaped += "\\\\";
    } else if (byte == '\n') {
      escaped += "\\n";
    } else if (byte == '\t') {
      escaped += "\\t";
    } else if (byte == '\r') {
      escaped += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      escaped += fmt::format("\\x{:02x}", byte);
    } else {
      escaped += text[at];
    }
  }
  return escaped;
}

bool Comparison::regressed() const {
  return std::any_of(rows.begin(), rows.end(), [](const FigureRow& row) {
    return row.decides && row.judgement == Judgement::kWorse;
  });
}

bool Comparison::tested() const {
  return std::any_of(rows.begin(), rows.end(),
                     [](const FigureRow& row) { return row.judgement != Judgement::kNoTest; });
}

Outcome Comparison::outcome() const {
  if (!cannotJudge.empty()) {
    return Outcome::kCannotJudge;
  }
  return regressed() ? Outcome::kRegression : Outcome::kNoRegression;
}

namespace {

// Why the reports of one side are not of one program's same work on one machine; empty when
// they are. Only the count of repetitions and one core's rate may differ between them.
std::string sideProblem(const std::vector<json>& reports, const char* side) {
  for (std::size_t at = 1; at < reports.size(); ++at) {
    if (member(member(reports[0], keys::kSettings), keys::kLimit) !=
        member(member(reports[at], keys::kSettings), keys::kLimit)) {
      return fmt::format(
          "the {} reports did different work: limit {} in the first against {} in "
          "report {}",
          side, shown(member(member(reports[0], keys::kSettings), keys::kLimit)),
          shown(member(member(reports[at], keys::kSettings), keys::kLimit)), at + 1);
    }
    for (const Comparison::Difference& difference : differencesOf(reports[0], reports[at])) {
      if (difference.what != keys::kRepetitions && difference.what != kOneCoreDifference) {
        return fmt::format(
            "the {} reports are not of the same program, work and machine: {} is {} in the first "
            "and {} in report {}",
            side, difference.what, difference.oldValue, difference.newValue, at + 1);
      }
    }
  }
  return "";
}

std::string sweepProblem(const std::vector<json>& reports, const char* side) {
  for (const json& report : reports) {
    const json& sweep = member(report, keys::kSweep);
    if (sweep.is_array() && !sweep.empty()) {
      return fmt::format(
          "the {} report is a sweep, whose runs have different counts of threads: compare "
          "reports of one count",
          side);
    }
  }
  return "";
}

std::string joinedNames(const std::vector<Comparison::Difference>& differences) {
  std::string text;
  for (const Comparison::Difference& difference : differences) {
    text += fmt::format("{}{} {} -> {}", text.empty() ? "" : ", ", difference.what,
                        difference.oldValue, difference.newValue);
  }
  return text;
}

// Whether every report of a side was rated against the one rate `rate`.
bool allRatedAt(const std::vector<json>& reports, const json& rate) {
  return std::all_of(reports.begin(), reports.end(), [&rate](const json& report) {
    return member(member(report, keys::kOneCore), keys::kDivisionsPerSecond) == rate;
  });
}

// A threshold finer than the runs' own spread is one the rank test can hardly see crossed, and
// a pass then says little: the reader is told. Paired runs are judged by their pairs' spread, which
// a load both runs of a round met does not widen.
void warnOfWhatCannotBeResolved(Comparison& comparison) {
  const double threshold = comparison.thresholdPercent;
  for (const FigureRow& row : comparison.rows) {
    if (!row.decides || !row.pValue) {
      continue;
    }
    std::string spread;
    if (comparison.paired) {
      const double pairSpread = measure::spreadOf(row.pairDifferences).stddev;
      if (pairSpread > threshold) {
        spread = fmt::format("the pairs' changes of {} vary by {:.1f}% (standard deviation)",
                             row.label, pairSpread);
      }
    } else {
      const double variation = std::max(row.oldVariation, row.newVariation) * 100;
      if (variation > threshold) {
        spread =
            fmt::format("{} varies by {:.1f}% (coefficient of variation: old {:.1f}%, new {:.1f}%)",
                        row.label, variation, row.oldVariation * 100, row.newVariation * 100);
      }
    }
    if (!spread.empty()) {
      comparison.warnings.push_back(
          fmt::format("this machine cannot resolve a change of {:g}% with these runs: {}; the "
                      "{:g}% interval of the change is {:+.1f}% to {:+.1f}%",
                      threshold, spread, kIntervalConfidence * 100,
                      row.changeLowPercent.value_or(0), row.changeHighPercent.value_or(0)));
    }
    // One build run twice varies alike; a side that varies several times as much met another
    // machine, whatever its load average said.
    const double wider = std::max(row.oldVariation, row.newVariation);
    const double narrower = std::min(row.oldVariation, row.newVariation);
    if (!comparison.paired && wider * 100 > threshold && wider > kSpreadApart * narrower) {
      comparison.warnings.push_back(fmt::format(
          "the {} side's runs vary {:.1f} times as much as the {} side's ({} {:.1f}% against "
          "{:.1f}%): the machine changed between the two sides, and the change may be its own; "
          "interleave them (compare --run)",
          row.newVariation > row.oldVariation ? "new" : "old", wider / narrower,
          row.newVariation > row.oldVariation ? "old" : "new", row.label, wider * 100,
          narrower * 100));
    }
    return;  // the first deciding row speaks for the others, which move with it
  }
}

}  // namespace

Comparison compareReports(const std::vector<json>& oldReports, const std::vector<json>& newReports,
                          double thresholdPercent, bool force) {
  Comparison comparison;
  comparison.thresholdPercent = thresholdPercent;
  if (oldReports.empty() || newReports.empty()) {
    comparison.refusal = "give at least one report a side";
    return comparison;
  }
  for (const auto& [reports, side] : {std::pair{&oldReports, "old"}, {&newReports, "new"}}) {
    for (const std::string& problem : {sweepProblem(*reports, side), sideProblem(*reports, side)}) {
      if (!problem.empty()) {
        comparison.refusal = problem;
        return comparison;
      }
    }
  }
  const json& oldReport = oldReports.front();
  const json& newReport = newReports.front();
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
  for (Comparison::Difference& difference : differencesOf(oldReport, newReport)) {
    comparison.differences.push_back(std::move(difference));
  }
  std::vector<Comparison::Difference> otherMachine;
  std::copy_if(comparison.differences.begin(), comparison.differences.end(),
               std::back_inserter(otherMachine), [](const Comparison::Difference& difference) {
                 return kMachine.count(difference.what) > 0;
               });
  if (!otherMachine.empty() && !force) {
    comparison.cannotJudge.push_back(
        fmt::format("another machine: {}; a change would be the machine's as much as the "
                    "program's (compare --force judges it anyway)",
                    joinedNames(otherMachine)));
  }

  const Side old = gatherSide(oldReports, "old");
  const Side fresh = gatherSide(newReports, "new");
  for (const Side* side : {&old, &fresh}) {
    if (side->listed == 0) {
      comparison.cannotJudge.push_back(fmt::format("the {} side lists no run", side->name));
    } else if (side->complete.empty()) {
      comparison.cannotJudge.push_back(
          fmt::format("every run of the {} side was interrupted", side->name));
    } else if (side->complete.size() < side->listed) {
      comparison.notes.push_back(
          fmt::format("{} of the {} side's {} runs were interrupted and are left out",
                      side->listed - side->complete.size(), side->name, side->listed));
    }
    if (side->failed > 0) {
      comparison.notes.push_back(
          fmt::format("{} of the {} side's runs failed the check of their "
                      "list",
                      side->failed, side->name));
    }
  }
  const auto rounds = roundsOf(oldReports, newReports, old, fresh);
  comparison.paired = rounds.has_value();
  const json& rate = member(member(oldReport, keys::kOneCore), keys::kDivisionsPerSecond);
  const bool sameYardstick =
      rate.is_number() && allRatedAt(oldReports, rate) && allRatedAt(newReports, rate);

  for (const ComparedFigure& compared : kFigures) {
    FigureRow row;
    row.key = compared.key;
    row.label = compared.label;
    row.unit = compared.unit;
    row.higherIsBetter = compared.higherIsBetter;
    row.decides = compared.decides;
    row.scale = compared.scale;
    bool everywhere = true;
    for (const auto& [runs, values] :
         {std::pair{&old.complete, &row.oldValues}, std::pair{&fresh.complete, &row.newValues}}) {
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
    if (rounds) {
      for (const auto& [round, oldRun] : rounds->first) {
        const auto newRun = rounds->second.find(round);
        if (newRun == rounds->second.end()) {
          continue;
        }
        const double before = *figureOf(*oldRun, compared.key);
        const double after = *figureOf(*newRun->second, compared.key);
        const double change = (after - before) / std::abs(before) * 100;
        if (before != 0 && std::isfinite(change)) {
          row.pairDifferences.push_back(change);
        }
      }
    }
    test(row, comparison.paired);
    comparison.rows.push_back(std::move(row));
  }
  correctTheRowsBeside(comparison.rows);
  for (FigureRow& row : comparison.rows) {
    judge(row, thresholdPercent);
  }
  const bool bothRan = !old.complete.empty() && !fresh.complete.empty();
  const bool decidingTested =
      std::any_of(comparison.rows.begin(), comparison.rows.end(),
                  [](const FigureRow& row) { return row.decides && row.pValue; });
  if (bothRan && comparison.rows.empty()) {
    comparison.cannotJudge.emplace_back(
        "nothing to judge: no complete run gives a figure both sides share");
  } else if (bothRan && !decidingTested) {
    comparison.cannotJudge.push_back(
        comparison.paired
            ? fmt::format("too few pairs: {} rounds complete on both sides, fewer than {}",
                          comparison.rows.front().pairDifferences.size(), kFewestPairsToTest)
            : fmt::format("too few runs: {} old and {} new complete, fewer than {} a side",
                          old.complete.size(), fresh.complete.size(), kFewestRunsToTest));
  }
  describeNoise(old, fresh, comparison);
  warnOfWhatCannotBeResolved(comparison);
  return comparison;
}

Comparison compareReports(const json& oldReport, const json& newReport, double thresholdPercent,
                          bool force) {
  return compareReports(std::vector<json>{oldReport}, std::vector<json>{newReport},
                        thresholdPercent, force);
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
