/*
 * Compares the runs of two JSON reports figure by figure and says whether the new side is
 * significantly slower. compareReports() refuses pairs that cannot be set side by side, lists how
 * the two differ, drops interrupted runs and gathers each shared figure's values into a row, which
 * judge() tests. The writers only format the finished Comparison, so a caller must check its
 * refusal and set both names before writing it. Absent members read as JSON null throughout, so an
 * incomplete report gives fewer rows rather than an exception. compareMain() wraps all this as a
 * command, while comparisonText() and baselineProblem() serve callers that have no output stream
 * or no second report yet.
 */
#include "bench_tool/compare.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <set>
#include <string_view>

#include "bench_tool/bench_run.hpp"
#include "machine/version.hpp"
#include "measure/rank_test.hpp"
#include "measure/statistics.hpp"
#include "report/command_line.hpp"
#include "report/report_keys.hpp"
#include "report/report_reader.hpp"
#include "search/program.hpp"

namespace primesearch::bench {

using nlohmann::json;
namespace keys = measure::report_keys;

namespace {

// One row of the table below. The key is a dotted path into a run's JSON, except for
// kWorkerSpreadKey, which is computed. Only figures that decide can make a regression. The scale
// applies to the medians shown as text or Markdown (0.93 with scale 100 shows as 93); the test and
// the CSV use the raw values.
struct ComparedFigure {
  const char* key;
  const char* label;
  bool higherIsBetter;
  bool decides;
  double scale;
};

// The spread of the work over the workers, a key of its own: (most - fewest) / mean of their
// divisions. The driver's thread mostly hands out and takes results, so it is left out.
constexpr char kWorkerSpreadKey[] = "threads.divisions_spread_fraction";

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

// Gives a shared null for a missing key or a value that is not an object, so lookups can be
// chained without checks between them. The result otherwise points into `object`, which must
// outlive it.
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
  // Entry 0 is the driver's thread, so the workers start at 1. Workers with 90, 100 and 110
  // divisions give (110 - 90) / 100 = 0.2.
  for (std::size_t at = 1; at < threads.size(); ++at) {
    const json& count = member(threads[at], keys::kDivisions);
    if (!count.is_number()) {
      return std::nullopt;
    }
    divisions.push_back(count.get<double>());
  }
  const measure::Spread spread = measure::spreadOf(divisions);
  // Written as a negation so that a NaN mean is turned away along with zero, before the division.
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
  // Takes one part of the key per turn. For "check_seconds.p99", 17 characters long, the first
  // turn reads 0 to 13 and the second 14 to 17, where no dot is left and min() turns npos into the
  // length; `at` is then 18 and the loop ends. A part that is missing gives null, which stays null
  // for the parts after it.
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
    // A run without the key reads as null, which is not true, so it counts as complete. A report
    // without runs iterates over null, which yields nothing.
    if (member(run, keys::kInterrupted) != true) {
      runs.push_back(run);
    }
  }
  return runs;
}

// Strings are handled apart because dump() would put them in quotes. Integers, booleans and nested
// values come out as their JSON text.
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
  return value.dump();
}

void listDifferences(const json& oldReport, const json& newReport, Comparison& comparison) {
  // Compares the JSON values themselves, not their shown text. A key that only one side has is a
  // difference too, shown as "(none)" on the other.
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
    // The names of both sides together, so that a setting only one report knows is still listed,
    // and one they share is listed once.
    std::set<std::string> names;
    for (const json* side : {&oldSection, &newSection}) {
      if (side->is_object()) {
        for (const auto& [name, value] : side->items()) {
          names.insert(name);
        }
      }
    }
    for (const std::string& name : names) {
      // The limit is left to compareReports(), which has refused the pair or listed the limit
      // before this runs.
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
    // Rates of 1.23456e9 and 1.23461e9 look alike at 4 and at 5 digits and part at 6, where the
    // loop stops. At 17 digits any two different doubles differ in print. When the rates are equal
    // and something else in the section differs, 4 digits are kept.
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

// Fills in the medians and the change first, so a row too short to be tested still shows them. A
// row is better or worse only when the test is significant and the change is also beyond the
// threshold.
void judge(FigureRow& row, double thresholdPercent) {
  row.oldMedian = measure::spreadOf(row.oldValues).median;
  row.newMedian = measure::spreadOf(row.newValues).median;
  // An old median of zero allows no percentage, so changePercent stays empty and the writers show
  // a dash or an empty cell.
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
  // Strictly beyond: at a threshold of 2, a change of exactly 2% is still the same. Without a
  // percentage, any difference of the medians passes this step and the test alone decides.
  const bool beyond = row.changePercent ? std::abs(*row.changePercent) > thresholdPercent
                                        : row.newMedian != row.oldMedian;
  if (test.pValue >= kSignificance || !beyond) {
    row.judgement = Judgement::kSame;
    return;
  }
  // The medians are known to differ here, so "not higher" means lower. Wall time going from 10 to
  // 11 s is higher where lower is better, hence worse; efficiency falling from 0.9 to 0.8 is lower
  // where higher is better, hence worse as well.
  const bool higher = row.newMedian > row.oldMedian;
  row.judgement = higher == row.higherIsBetter ? Judgement::kBetter : Judgement::kWorse;
}

}  // namespace

// Figures that do not decide are passed over, however much worse they are; verdictText() mentions
// them separately.
bool Comparison::regressed() const {
  return std::any_of(rows.begin(), rows.end(), [](const FigureRow& row) {
    return row.decides && row.judgement == Judgement::kWorse;
  });
}

// Tells "no regression found" from "nothing could be tested", since regressed() is false in both
// cases. One tested row is enough.
bool Comparison::tested() const {
  return std::any_of(rows.begin(), rows.end(),
                     [](const FigureRow& row) { return row.judgement != Judgement::kNoTest; });
}

// When refusal is set the rest is unfilled, so look at it before the rows. Otherwise the rows come
// in the order of kFigures, with the reasons for left-out runs or figures in the notes.
Comparison compareReports(const json& oldReport, const json& newReport, double thresholdPercent,
                          bool force) {
  Comparison comparison;
  comparison.thresholdPercent = thresholdPercent;
  // Sweeps are refused even with `force`, which lifts only the check of the limit.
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
    // A forced comparison still puts the limits at the top of the differences, so the reader sees
    // that the work was not the same.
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
    // Counted among the complete runs only. These runs are noted but not dropped: their figures
    // still enter the medians and the test.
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
  // Efficiency is a rate relative to one core's, so two of them compare only when that rate is
  // exactly equal on both sides. A missing rate counts as different.
  const bool sameYardstick = oldRate.is_number() && oldRate == newRate;

  for (const ComparedFigure& compared : kFigures) {
    FigureRow row;
    row.key = compared.key;
    row.label = compared.label;
    row.higherIsBetter = compared.higherIsBetter;
    row.decides = compared.decides;
    row.scale = compared.scale;
    // Turns false at the first complete run, on either side, that lacks the figure.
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
    // Comes before the check of `everywhere`, so a figure that one side never gives is dropped
    // silently, and the note below is kept for one that only some runs give. If 5 old runs and 4
    // of 5 new ones have it, there is a note and no row.
    if (row.oldValues.empty() || row.newValues.empty()) {
      continue;  // not a figure the two share
    }
    if (!everywhere) {
      comparison.notes.push_back(std::string(compared.label) + ": not given by every run");
      continue;
    }
    // Placed after the checks above, so the note appears only when every complete run of both
    // reports does give an efficiency.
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

namespace {

std::string judgementWord(const FigureRow& row) {
  // An uneven spread of the work is not slowness in itself, so this figure gets words of its own.
  const bool spread = row.key == kWorkerSpreadKey;
  switch (row.judgement) {
    case Judgement::kNoTest:
      return "no test";
    case Judgement::kSame:
      return "same";
    case Judgement::kBetter:
      return spread ? "more even" : "faster";
    case Judgement::kWorse:
      return spread ? "less even" : "slower";
  }
  return "";
}

std::string number(double value) { return fmt::format("{:.4g}", value); }

// The sign is always printed, as in "+10.0%"; "-" alone means there is no percentage.
std::string changeText(const FigureRow& row) {
  return row.changePercent ? fmt::format("{:+.1f}%", *row.changePercent) : "-";
}

// "0.0012", or "~0.0012" where it is the normal approximation's.
std::string pText(const FigureRow& row) {
  // Empty when judge() ran no test for the row.
  if (!row.pValue) {
    return "-";
  }
  return (row.exact ? "" : "~") + fmt::format("{:.2g}", *row.pValue);
}

std::string verdictText(const Comparison& comparison) {
  // Joins the figures with one judgement, as in "wall time (s) +10.0%, efficiency (%) -9.1%".
  // Empty when there are none, which the callers below use to leave out their part of the
  // sentence.
  auto listed = [&comparison](Judgement judgement, bool deciding) {
    std::string names;
    for (const FigureRow& row : comparison.rows) {
      if (row.judgement == judgement && row.decides == deciding) {
        names += (names.empty() ? "" : ", ") + row.label + " " + changeText(row);
      }
    }
    return names;
  };
  // Has to come first: tested() is also false without rows, and the next branch reads the first
  // one.
  if (comparison.rows.empty()) {
    return "nothing to judge: no complete run gives a figure both reports share";
  }
  if (!comparison.tested()) {
    // Any row serves for the counts, since compareReports() keeps a row only when every complete
    // run gave its figure.
    const std::size_t oldRuns = comparison.rows.front().oldValues.size();
    const std::size_t newRuns = comparison.rows.front().newValues.size();
    return fmt::format(
        "no test possible: {} old and {} new runs, fewer than {} on a side; nothing judged",
        oldRuns, newRuns, kFewestRunsToTest);
  }
  std::string text = comparison.regressed() ? "REGRESSION: " + listed(Judgement::kWorse, true)
                                            : "no significant regression";
  if (const std::string better = listed(Judgement::kBetter, true); !better.empty()) {
    text += "; improved: " + better;
  }
  // Named for the reader only; these figures do not change the verdict in front of them.
  if (const std::string worse = listed(Judgement::kWorse, false); !worse.empty()) {
    text += "; worse beside them: " + worse;
  }
  return text;
}

// Prints the constants that judge() tests with, so the stated rule follows them when they change.
// The mark "~" is the one pText() puts before an approximate p.
std::string testLine(const Comparison& comparison) {
  return fmt::format(
      "Mann-Whitney U test, two-sided, over the runs: a change is real at p < {} and beyond "
      "{:g}%; p exact without ties and at most {} runs a side, else (~) the normal approximation "
      "with tie correction",
      kSignificance, comparison.thresholdPercent, measure::kExactLimit);
}

void writeText(std::FILE* to, const Comparison& comparison) {
  fmt::print(to, "Comparing {} (old) with {} (new)\n", comparison.oldName, comparison.newName);
  if (!comparison.differences.empty()) {
    fmt::print(to, "Differences, old -> new:\n");
    for (const Comparison::Difference& difference : comparison.differences) {
      fmt::print(to, "  {:<24} {} -> {}\n", difference.what, difference.oldValue,
                 difference.newValue);
    }
  }
  for (const std::string& note : comparison.notes) {
    fmt::print(to, "Note: {}\n", note);
  }
  fmt::print(to, "{}\n\n", testLine(comparison));
  fmt::print(to, "{:<30} {:>11} {:>11} {:>10} {:>9} {:>7}  {}\n", "figure", "old median",
             "new median", "change", "p", "runs", "judgement");
  for (const FigureRow& row : comparison.rows) {
    // Only the medians are scaled; a change in percent is the same at any scale.
    fmt::print(to, "{:<30} {:>11} {:>11} {:>10} {:>9} {:>7}  {}{}\n", row.label,
               number(row.oldMedian * row.scale), number(row.newMedian * row.scale),
               changeText(row), pText(row),
               fmt::format("{}/{}", row.oldValues.size(), row.newValues.size()), judgementWord(row),
               row.decides ? "" : " (does not decide)");
  }
  fmt::print(to, "\nVerdict: {}\n", verdictText(comparison));
}

// Carries the same content as writeText() in the same order, so a column or line added to one
// belongs in the other too.
void writeMarkdown(std::FILE* to, const Comparison& comparison) {
  fmt::print(to, "**primesearch-bench compare**: `{}` (old) → `{}` (new)\n\n", comparison.oldName,
             comparison.newName);
  if (!comparison.differences.empty()) {
    fmt::print(to, "Differences, old → new:\n\n");
    for (const Comparison::Difference& difference : comparison.differences) {
      fmt::print(to, "- {}: `{}` → `{}`\n", difference.what, difference.oldValue,
                 difference.newValue);
    }
    fmt::print(to, "\n");
  }
  for (const std::string& note : comparison.notes) {
    fmt::print(to, "> {}\n\n", note);
  }
  fmt::print(to, "| figure | old median | new median | change | p | runs | judgement |\n");
  fmt::print(to, "| --- | ---: | ---: | ---: | ---: | ---: | --- |\n");
  for (const FigureRow& row : comparison.rows) {
    const std::string judgement = judgementWord(row);
    fmt::print(to, "| {} | {} | {} | {} | {} | {}/{} | {}{} |\n", row.label,
               number(row.oldMedian * row.scale), number(row.newMedian * row.scale),
               changeText(row), pText(row), row.oldValues.size(), row.newValues.size(),
               row.judgement == Judgement::kWorse ? "**" + judgement + "**" : judgement,
               row.decides ? "" : " (does not decide)");
  }
  fmt::print(to, "\n{}\n\n**Verdict: {}**\n", testLine(comparison), verdictText(comparison));
}

// Differences and notes go to the second stream, so that `to` holds nothing but the header and one
// line a figure, fit for a parser. The verdict is not written in this format.
void writeCsv(std::FILE* to, std::FILE* notes, const Comparison& comparison) {
  for (const Comparison::Difference& difference : comparison.differences) {
    fmt::print(notes, "{}: old and new differ in {}: {} -> {}\n", kProgram, difference.what,
               difference.oldValue, difference.newValue);
  }
  for (const std::string& note : comparison.notes) {
    fmt::print(notes, "{}: {}\n", kProgram, note);
  }
  fmt::print(to,
             "figure,label,old_median,new_median,change_percent,p_value,p_exact,old_runs,new_runs,"
             "judgement,decides\n");
  for (const FigureRow& row : comparison.rows) {
    // Medians are unscaled and have 17 digits, enough to read the same doubles back. A missing
    // change or p leaves its cell empty, and p_exact is true only when a test was run and its p is
    // exact. The label is quoted so that it may hold a comma.
    fmt::print(to, "{},\"{}\",{:.17g},{:.17g},{},{},{},{},{},{},{}\n", row.key, row.label,
               row.oldMedian, row.newMedian,
               row.changePercent ? fmt::format("{:.4f}", *row.changePercent) : "",
               row.pValue ? fmt::format("{:.6g}", *row.pValue) : "", row.exact && row.pValue,
               row.oldValues.size(), row.newValues.size(), judgementWord(row), row.decides);
  }
}

}  // namespace

void writeComparison(std::FILE* to, std::FILE* notes, const Comparison& comparison,
                     CompareFormat format) {
  switch (format) {
    case CompareFormat::kText:
      writeText(to, comparison);
      break;
    case CompareFormat::kMarkdown:
      writeMarkdown(to, comparison);
      break;
    case CompareFormat::kCsv:
      writeCsv(to, notes, comparison);
      break;
  }
  // Output is buffered, so a failed write may first show here. compareMain() relies on this flush
  // when it asks ferror() afterwards.
  std::fflush(to);
}

std::string comparisonText(const Comparison& comparison) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* memory = open_memstream(&buffer, &size);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  writeText(memory, comparison);
  // The buffer and its size are final only once the stream is closed or flushed, so this must
  // precede their use.
  std::fclose(memory);
  // The memory stream's buffer comes from malloc and belongs to the caller. Owning it here frees
  // it even if building the string throws.
  const std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
  return {buffer, size};
}

// Writes the parsed value through `percent`, which must therefore outlive the parsing of `app`.
CLI::Option* addThresholdOption(CLI::App& app, double& percent, const std::string& description) {
  return app.add_option("--threshold", percent, description)
      ->type_name("PCT")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            std::size_t end = 0;
            double value = -1;
            try {
              value = std::stod(text, &end);
            } catch (const std::exception&) {
              end = 0;
            }
            // The whole word must be a number: "5%" stops at 1 of 2 characters and is turned away.
            // The negated range also rejects "nan", which std::stod accepts but which fails every
            // comparison.
            if (end == 0 || end != text.size() || !(value >= 0 && value <= 1000)) {
              return "'" + text + "' is not a percent from 0 to 1000";
            }
            // An empty text tells CLI11 that the value is accepted.
            return "";
          },
          "", ""));
}

// Returns an empty string when there is no problem. It takes the limit and the kind of run instead
// of a report, so it can be asked before anything has been measured. A baseline without a limit
// differs from any number and is turned down.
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

int compareMain(int argc, char** argv) {
  const std::string program = std::string(kProgram) + " compare";
  CLI::App app(
      "primesearch-bench compare OLD.json NEW.json [OPTIONS]\n\n"
      "Compares two JSON reports of primesearch-bench or primesearch-mpi (--json) of the same "
      "work:\n"
      "for each figure their runs share, the old and new medians, the change, and whether it is\n"
      "real by a Mann-Whitney U test over the runs (at least 5 on a side). Every other difference\n"
      "between the two (path, workers, processors, build...) is listed above the table.\n\n"
      "Exit status: 0 no significant regression, 1 a significant regression beyond the "
      "threshold,\n"
      "2 a usage error, a file that cannot be read or is not a report, or runs of different work.",
      program);
  double thresholdPercent = 2;
  bool force = false;
  CompareFormat format = CompareFormat::kText;
  addThresholdOption(app, thresholdPercent,
                     "the least change in percent that counts, whatever p (default 2)");
  app.add_flag("--force", force, "compare runs of different work (another limit) too");
  measure::addChoiceOption(app, "--format", format,
                           {{"text", CompareFormat::kText},
                            {"markdown", CompareFormat::kMarkdown},
                            {"csv", CompareFormat::kCsv}},
                           "text (default), markdown (for a pull request), csv (a spreadsheet)");
  // The two files are the words that are neither an option nor an option's value; the options go
  // to the shared parser, which takes options alone.
  std::vector<std::string> files;
  // The parser expects the program's name in front, as in argv.
  std::vector<char*> optionWords{argv[0]};
  for (int at = 1; at < argc; ++at) {
    const std::string_view word = argv[at];
    // A lone "-" counts as a file, not as an option.
    if (!word.starts_with("-") || word == "-") {
      files.emplace_back(word);
      continue;
    }
    optionWords.push_back(argv[at]);
    const CLI::Option* option = app.get_option_no_throw(std::string(word));
    // An option that takes a value claims the next word, so in "old.json --threshold 3 new.json"
    // the 3 does not become a file. Flags expect none. "--threshold=3" is not found under that
    // name and claims nothing, as its value is already inside. A value missing at the very end is
    // left to the parser.
    if (option != nullptr && option->get_expected_max() != 0 && at + 1 < argc) {
      optionWords.push_back(argv[++at]);
    }
  }
  if (const std::optional<int> status =
          measure::parseCommandLine(app, static_cast<int>(optionWords.size()), optionWords.data(),
                                    program, measure::versionLine(kProgram))) {
    return *status;
  }
  if (files.size() != 2) {
    complain(program, fmt::format("give two reports, OLD.json and NEW.json, not {} (see --help)",
                                  files.size()));
    return kStatusCannotCompare;
  }
  const std::string& oldPath = files[0];
  const std::string& newPath = files[1];
  const measure::ReadReport oldFile = measure::readReport(oldPath);
  const measure::ReadReport newFile = measure::readReport(newPath);
  // The old file is looked at first, so when both are unreadable only its error is printed.
  for (const measure::ReadReport* file : {&oldFile, &newFile}) {
    if (!file->report) {
      complain(program, file->error);
      return kStatusCannotCompare;
    }
  }
  Comparison comparison = compareReports(*oldFile.report, *newFile.report, thresholdPercent, force);
  if (comparison.refusal) {
    complain(program, *comparison.refusal);
    return kStatusCannotCompare;
  }
  // Set before writing, as compareReports() sees only the contents and the writers print these
  // names.
  comparison.oldName = oldPath;
  comparison.newName = newPath;
  writeComparison(stdout, stderr, comparison, format);
  if (std::ferror(stdout) != 0) {
    complain(program, "error writing to standard output");
    return kStatusCannotCompare;
  }
  return comparison.regressed() ? kStatusRegression : kStatusNoRegression;
}

}  // namespace primesearch::bench
