#include "bench_tool/compare/comparison_forms.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "bench_tool/bench_program.hpp"
#include "measure/rank_test.hpp"

namespace primesearch::bench {

namespace {

std::string judgementWord(const FigureRow& row) {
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

std::string changeText(const FigureRow& row) {
  return row.changePercent ? fmt::format("{:+.1f}%", *row.changePercent) : "-";
}

// "0.0012", or "~0.0012" where it is the normal approximation's.
std::string pText(const FigureRow& row) {
  if (!row.pValue) {
    return "-";
  }
  return (row.exact ? "" : "~") + fmt::format("{:.2g}", *row.pValue);
}

std::string verdictText(const Comparison& comparison) {
  auto listed = [&comparison](Judgement judgement, bool deciding) {
    std::string names;
    for (const FigureRow& row : comparison.rows) {
      if (row.judgement == judgement && row.decides == deciding) {
        names += (names.empty() ? "" : ", ") + row.label + " " + changeText(row);
      }
    }
    return names;
  };
  if (comparison.rows.empty()) {
    return "nothing to judge: no complete run gives a figure both reports share";
  }
  if (!comparison.tested()) {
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
  if (const std::string worse = listed(Judgement::kWorse, false); !worse.empty()) {
    text += "; worse beside them: " + worse;
  }
  return text;
}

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
    fmt::print(to, "{:<30} {:>11} {:>11} {:>10} {:>9} {:>7}  {}{}\n", row.label,
               number(row.oldMedian * row.scale), number(row.newMedian * row.scale),
               changeText(row), pText(row),
               fmt::format("{}/{}", row.oldValues.size(), row.newValues.size()), judgementWord(row),
               row.decides ? "" : " (does not decide)");
  }
  fmt::print(to, "\nVerdict: {}\n", verdictText(comparison));
}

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
  std::fclose(memory);
  const std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
  return {buffer, size};
}

}  // namespace primesearch::bench
