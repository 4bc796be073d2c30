/*
 * Turns one finished comparison record into terminal text, a Markdown passage or a CSV table, and
 * into an exit status. No statistics are computed here: small helpers word one cell or one
 * sentence from the record, and the writers share them, so that a judgement or a verdict reads the
 * same in each form. Text and Markdown put everything on one stream, while CSV splits the table
 * and the remarks over two. The verdict sentence and the exit status both start from the record's
 * outcome(), which keeps what is printed and what is returned in step.
 */
#include "bench_tool/compare/comparison_forms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include "bench_tool/bench_program.hpp"
#include "bench_tool/compare/change_statistics.hpp"
#include "measure/rank_test.hpp"

namespace primesearch::bench {

namespace {

// The spread of work over the workers has no speed, so its row gets words about evenness; it is
// recognised by its key, compared by content. The words also fill the CSV's judgement column, so
// rewording them changes what a reader of that column has to match.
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
  // Each enumerator returns above; this is reached only by a value outside the enumeration.
  return "";
}

// Four significant digits, whatever the size: 12.3456 gives "12.35", and 123456 gives "1.235e+05".
std::string number(double value) { return fmt::format("{:.4g}", value); }

// The sign is printed for increases too, so 3.42 gives "+3.4%"; a plus means the figure rose,
// which is better or worse depending on the row.
std::string changeText(const FigureRow& row) {
  return row.changePercent ? fmt::format("{:+.1f}%", *row.changePercent) : "-";
}

// Takes a fraction and shows a percent: 0.0123 gives "1.2%". The NaN of a side with fewer than two
// values fails isfinite and becomes a dash.
std::string variationText(double variation) {
  return std::isfinite(variation) ? fmt::format("{:.1f}%", variation * 100) : "-";
}

// "-1.2% to +3.4%", "unbounded" where the runs are too few to bound it at this confidence.
std::string intervalText(const FigureRow& row) {
  if (!row.changeLowPercent || !row.changeHighPercent) {
    return "-";
  }
  // One infinite end is enough to call the whole interval unbounded, even if the other end is
  // finite.
  if (!std::isfinite(*row.changeLowPercent) || !std::isfinite(*row.changeHighPercent)) {
    return "unbounded";
  }
  return fmt::format("{:+.1f}% to {:+.1f}%", *row.changeLowPercent, *row.changeHighPercent);
}

// The p-value judged on: "0.0012", or "~0.0012" where it is the normal approximation's.
std::string pText(const FigureRow& row) {
  const std::optional<double> p = row.judgedPValue();
  if (!p) {
    return "-";
  }
  return (row.exact ? "" : "~") + fmt::format("{:.2g}", *p);
}

// Paired rows count the round-by-round differences, as in "8 pairs", since those are what the test
// ran on; otherwise the two sides may differ in number, as in "8/7".
std::string runsText(const Comparison& comparison, const FigureRow& row) {
  if (comparison.paired) {
    return fmt::format("{} pairs", row.pairDifferences.size());
  }
  return fmt::format("{}/{}", row.oldValues.size(), row.newValues.size());
}

// The separator goes in once some text is there, so "a" and "b" with "; " give "a; b", a single
// part stands alone and no parts give an empty string.
std::string joined(const std::vector<std::string>& parts, const char* between) {
  std::string text;
  for (const std::string& part : parts) {
    text += (text.empty() ? "" : between) + part;
  }
  return text;
}

// Builds the sentence from the most to the least important: whether anything can be judged, the
// deciding figures that got worse, those that improved, then the rows that do not decide. The last
// group can name a worse figure after "no significant regression", because such rows never fail
// the comparison.
std::string verdictText(const Comparison& comparison) {
  // Names the rows with this judgement and this say in the outcome, each with its change, as in
  // "wall time (s) +3.4%, ..."; an empty result lets the caller drop the whole clause.
  auto listed = [&comparison](Judgement judgement, bool deciding) {
    std::string names;
    for (const FigureRow& row : comparison.rows) {
      if (row.judgement == judgement && row.decides == deciding) {
        names += (names.empty() ? "" : ", ") + row.label + " " + changeText(row);
      }
    }
    return names;
  };
  // Comes first and returns, so that no figure is called a regression or an improvement when the
  // runs cannot support either.
  if (comparison.outcome() == Outcome::kCannotJudge) {
    return "CANNOT JUDGE: " + joined(comparison.cannotJudge, "; ");
  }
  std::string text = comparison.regressed() ? "REGRESSION: " + listed(Judgement::kWorse, true)
                                            : "no significant regression";
  if (const std::string better = listed(Judgement::kBetter, true); !better.empty()) {
    text += "; improved: " + better;
  }
  if (const std::string worse = listed(Judgement::kWorse, false); !worse.empty()) {
    text += "; worse beside them: " + worse;
  }
  if (const std::string better = listed(Judgement::kBetter, false); !better.empty()) {
    text += "; better beside them: " + better;
  }
  return text;
}

// Explains the test under which the p column was made. The limits and percents are filled in from
// the constants and the record, so the sentence follows them when they change: a confidence of
// 0.95 prints as "95%".
std::string testLine(const Comparison& comparison) {
  // A corrected p-value marks a row that was judged on it; with none, the clause on Holm's method
  // is left out.
  const std::size_t beside = static_cast<std::size_t>(
      std::count_if(comparison.rows.begin(), comparison.rows.end(),
                    [](const FigureRow& row) { return row.holmPValue.has_value(); }));
  const std::string besideText =
      beside == 0 ? ""
                  : fmt::format(
                        "; the {} rows that do not decide are judged on p corrected by Holm's "
                        "method for their number",
                        beside);
  if (comparison.paired) {
    return fmt::format(
        "Runs paired by round, each pair run back to back: Wilcoxon signed-rank test, two-sided, "
        "of each pair's change (new / old - 1), on which a load the pair shared cancels; a "
        "change is real at p < {} and beyond {:g}%; p exact without ties up to {} pairs, else (~) "
        "the normal approximation with tie correction; change: the median pair's; interval: "
        "{:g}% (Hodges-Lehmann) of the pairs' change{}",
        kSignificance, comparison.thresholdPercent, kExactSignedRankLimit,
        kIntervalConfidence * 100, besideText);
  }
  return fmt::format(
      "Mann-Whitney U test, two-sided, over the runs: a change is real at p < {} and beyond "
      "{:g}%; p exact without ties and at most {} runs a side, else (~) the normal approximation "
      "with tie correction; interval: {:g}% (Hodges-Lehmann) of the shift from old to new, in "
      "percent of the old median; cv: each side's coefficient of variation{}",
      kSignificance, comparison.thresholdPercent, measure::kExactLimit, kIntervalConfidence * 100,
      besideText);
}

// Prints the remarks before the table and the verdict last, where a reader at a terminal looks
// first. The differences heading appears only when there are some; the noise heading is always
// printed.
void writeText(std::FILE* to, const Comparison& comparison) {
  fmt::print(to, "Comparing {} (old) with {} (new)\n", escapedText(comparison.oldName),
             escapedText(comparison.newName));
  if (!comparison.differences.empty()) {
    fmt::print(to, "Differences, old -> new:\n");
    for (const Comparison::Difference& difference : comparison.differences) {
      fmt::print(to, "  {:<28} {} -> {}\n", difference.what, difference.oldValue,
                 difference.newValue);
    }
  }
  fmt::print(to, "Noise, old -> new:\n");
  for (const Comparison::Difference& noise : comparison.noise) {
    fmt::print(to, "  {:<28} {} -> {}\n", noise.what, noise.oldValue, noise.newValue);
  }
  for (const std::string& warning : comparison.sideWarnings) {
    fmt::print(to, "  report's warning, {}\n", warning);
  }
  for (const std::string& note : comparison.notes) {
    fmt::print(to, "Note: {}\n", note);
  }
  for (const std::string& warning : comparison.warnings) {
    fmt::print(to, "WARNING: {}\n", warning);
  }
  fmt::print(to, "{}\n\n", testLine(comparison));
  // The widths here must stay equal to those of the row format below, or the columns part. They
  // are minimum widths: a longer text is not cut but pushes the rest of its line to the right.
  fmt::print(to, "{:<30} {:>11} {:>6} {:>11} {:>6} {:>8} {:>17} {:>8} {:>8}  {}\n", "figure",
             "old median", "cv", "new median", "cv", "change", "interval", "p", "runs",
             "judgement");
  for (const FigureRow& row : comparison.rows) {
    // Only the medians take the row's scale: 0.0025 with a scale of 1e6 shows as 2500. The
    // variations and changes are ratios, in which a scale would cancel.
    fmt::print(to, "{:<30} {:>11} {:>6} {:>11} {:>6} {:>8} {:>17} {:>8} {:>8}  {}{}\n", row.label,
               number(row.oldMedian * row.scale), variationText(row.oldVariation),
               number(row.newMedian * row.scale), variationText(row.newVariation), changeText(row),
               intervalText(row), pText(row), runsText(comparison, row), judgementWord(row),
               row.decides ? "" : " (does not decide)");
  }
  fmt::print(to, "\nVerdict: {}\n", verdictText(comparison));
}

// Text for a Markdown table's cell or list item: a bar would end the cell, a backquote the code.
std::string cell(const std::string& text) {
  std::string safe;
  for (const char c : text) {
    // A backquote is replaced rather than escaped, because Markdown takes a backslash inside a
    // code span literally. For example, a|b`c becomes a\|b'c.
    safe += c == '|' ? std::string("\\|") : c == '`' ? std::string("'") : std::string(1, c);
  }
  return safe;
}

// Names go through escapedText first and cell second; the other way round, the backslash that cell
// puts before a bar would itself be escaped.
void writeMarkdown(std::FILE* to, const Comparison& comparison) {
  fmt::print(to, "**primesearch-bench compare**: `{}` (old) → `{}` (new)\n\n",
             cell(escapedText(comparison.oldName)), cell(escapedText(comparison.newName)));
  if (!comparison.differences.empty()) {
    fmt::print(to, "Differences, old → new:\n\n");
    for (const Comparison::Difference& difference : comparison.differences) {
      fmt::print(to, "- {}: `{}` → `{}`\n", difference.what, cell(difference.oldValue),
                 cell(difference.newValue));
    }
    // The blank line ends the list, so that the next paragraph is not drawn into its last item.
    fmt::print(to, "\n");
  }
  fmt::print(to, "Noise, old → new:\n\n");
  for (const Comparison::Difference& noise : comparison.noise) {
    fmt::print(to, "- {}: {} → {}\n", noise.what, noise.oldValue, noise.newValue);
  }
  for (const std::string& warning : comparison.sideWarnings) {
    fmt::print(to, "- report's warning, {}\n", cell(warning));
  }
  fmt::print(to, "\n");
  for (const std::string& note : comparison.notes) {
    // The blank line after each note makes it a quotation of its own; without it, neighbouring
    // notes would run together into one paragraph.
    fmt::print(to, "> {}\n\n", note);
  }
  for (const std::string& warning : comparison.warnings) {
    fmt::print(to, "> **Warning**: {}\n\n", warning);
  }
  fmt::print(to,
             "| figure | old median | old cv | new median | new cv | change | interval | p | "
             "runs | judgement |\n");
  fmt::print(to, "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |\n");
  for (const FigureRow& row : comparison.rows) {
    const std::string judgement = judgementWord(row);
    // Any worse row is set in bold, also one that does not decide, so the suffix is what tells the
    // two apart.
    fmt::print(to, "| {} | {} | {} | {} | {} | {} | {} | {} | {} | {}{} |\n", row.label,
               number(row.oldMedian * row.scale), variationText(row.oldVariation),
               number(row.newMedian * row.scale), variationText(row.newVariation), changeText(row),
               intervalText(row), pText(row), runsText(comparison, row),
               row.judgement == Judgement::kWorse ? "**" + judgement + "**" : judgement,
               row.decides ? "" : " (does not decide)");
  }
  fmt::print(to, "\n{}\n\n**Verdict: {}**\n", testLine(comparison), cell(verdictText(comparison)));
}

// An absent value gives an empty CSV field, whereas an infinite interval end is written as "inf"
// or "-inf". The format arrives as a variable, which fmt accepts only through fmt::runtime; a bad
// one therefore throws when called instead of failing to compile.
std::string optionalNumber(const std::optional<double>& value, const char* format) {
  return value ? fmt::format(fmt::runtime(format), *value) : "";
}

// Each remark carries the program's name, since it lands on a stream that other messages may
// share.
void writeCsv(std::FILE* to, std::FILE* notes, const Comparison& comparison) {
  for (const Comparison::Difference& difference : comparison.differences) {
    fmt::print(notes, "{}: old and new differ in {}: {} -> {}\n", kProgram, difference.what,
               difference.oldValue, difference.newValue);
  }
  for (const Comparison::Difference& noise : comparison.noise) {
    fmt::print(notes, "{}: noise: {}: {} -> {}\n", kProgram, noise.what, noise.oldValue,
               noise.newValue);
  }
  for (const std::string& warning : comparison.sideWarnings) {
    fmt::print(notes, "{}: report's warning, {}\n", kProgram, warning);
  }
  for (const std::string& note : comparison.notes) {
    fmt::print(notes, "{}: {}\n", kProgram, note);
  }
  for (const std::string& warning : comparison.warnings) {
    fmt::print(notes, "{}: warning: {}\n", kProgram, warning);
  }
  fmt::print(notes, "{}: verdict: {}\n", kProgram, verdictText(comparison));
  // Medians in the row's unit, as its label says; the spreads, changes and interval in percent.
  fmt::print(to,
             "figure,label,unit,old_median,old_cv_percent,new_median,new_cv_percent,"
             "change_percent,change_low_percent,change_high_percent,p_value,p_holm,p_exact,"
             "old_runs,new_runs,pairs,test,judgement,decides\n");
  for (const FigureRow& row : comparison.rows) {
    // An undefined variation leaves its field empty, so a reader does not have to parse "nan".
    auto percent = [](double variation) {
      return std::isfinite(variation) ? fmt::format("{:.4f}", variation * 100) : std::string();
    };
    // The values follow the header's column order by position alone, so a column has to be added
    // in both places. Medians have 17 significant digits, enough to read back the same double. The
    // label is quoted so that a comma in it would not split the field, and p_exact is false for a
    // row without a p-value, whatever its flag says.
    fmt::print(
        to, "{},\"{}\",{},{:.17g},{},{:.17g},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", row.key,
        row.label, row.unit, row.oldMedian * row.scale, percent(row.oldVariation),
        row.newMedian * row.scale, percent(row.newVariation),
        optionalNumber(row.changePercent, "{:.4f}"), optionalNumber(row.changeLowPercent, "{:.4f}"),
        optionalNumber(row.changeHighPercent, "{:.4f}"), optionalNumber(row.pValue, "{:.6g}"),
        optionalNumber(row.holmPValue, "{:.6g}"), row.exact && row.pValue, row.oldValues.size(),
        row.newValues.size(), row.pairDifferences.size(),
        comparison.paired ? "wilcoxon-signed-rank" : "mann-whitney-u", judgementWord(row),
        row.decides);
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
  // Pushes the output out of the stdio buffer, so that it is not held back behind whatever the
  // caller does next.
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
  // The stream must be closed before the buffer is used: only a flush or a close makes
  // open_memstream store the final address and size in the two variables.
  std::fclose(memory);
  // The buffer comes from malloc and is the caller's to free. The returned string copies it first,
  // and the owner then frees it, also if that copy throws.
  const std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
  return {buffer, size};
}

int comparisonStatus(const Comparison& comparison) {
  switch (comparison.outcome()) {
    case Outcome::kNoRegression:
      return 0;
    case Outcome::kRegression:
      return kStatusRegression;
    case Outcome::kCannotJudge:
      return kStatusCannotJudge;
  }
  // An outcome outside the enumeration counts as one that cannot be judged, never as success.
  return kStatusCannotJudge;
}

}  // namespace primesearch::bench
