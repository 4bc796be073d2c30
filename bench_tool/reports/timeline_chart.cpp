/*
 * Draws a run over time as one SVG page with two plots on a shared time axis: the division rate
 * with the processor frequency above, the processors' time below. With fewer than two samples it
 * returns a page of text instead. Otherwise one walk over the samples finds the largest values,
 * which fix the scales, and the helpers then turn samples, ticks and pass ends into positions
 * through the scaling functions handed to them. Frames, grids and pass ends are added before the
 * data lines so that the data is painted over them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "bench_tool/reports/report.hpp"
#include "bench_tool/reports/svg.hpp"

namespace primesearch::bench {

namespace {

constexpr const char* kRateColour = "#1f5fbf";
constexpr const char* kFrequencyColour = "#c0392b";
// The same blue as the rate, which is drawn in the other plot, so the two lines do not meet.
constexpr const char* kOwnColour = "#1f5fbf";
constexpr const char* kOtherColour = "#e67e22";
constexpr const char* kPassColour = "#888888";

// The two plots share a page and a time axis: the rate and the frequency above, the processors'
// time below.
constexpr double kPageHeight = 680;
constexpr double kLowerPlotTop = 470;
// With the default top of 70 and a bottom margin of 280, the upper plot runs from 70 to 400. Left
// and right have to equal those of kLower, because one x scale serves both plots.
const ChartFrame kUpper{.height = kPageHeight, .left = 90, .right = 80, .bottom = 280};
// The default bottom margin of 70 makes this plot run from 470 to 610.
const ChartFrame kLower{.height = kPageHeight, .left = 90, .right = 80, .top = kLowerPlotTop};

// A figure of each sample as a step over the sample's interval: a sample is an interval's, not a
// point's, and so the line starts where the first interval does. Samples without the figure
// break the line.
template <typename Figure, typename X, typename Y>
std::string stepLines(const measure::Timeline& timeline, Figure figure, X x, Y y,
                      const char* colour, const char* style) {
  std::string svg;
  std::string points;
  // Ends the current polyline, if it has points, and empties the buffer for the next one. Without
  // the check, two missing samples in a row would add an empty element.
  auto flush = [&] {
    if (!points.empty()) {
      svg += fmt::format("<polyline points=\"{}\" fill=\"none\" stroke=\"{}\" {}/>\n", points,
                         colour, style);
      points.clear();
    }
  };
  for (const measure::TimelineSample& sample : timeline.samples) {
    const std::optional<double> value = figure(sample);
    // A gap is left open: the line ends at the last known sample and a new one starts at the next,
    // so no value is drawn across the missing time.
    if (!value) {
      flush();
      continue;
    }
    // Each sample gives two points at one height. A sample of 1 s that ends at 2 s runs from 1 to
    // 2, and the polyline joins it to the next sample with an upright step.
    points += fmt::format("{}{:.1f},{:.1f} {:.1f},{:.1f}", points.empty() ? "" : " ",
                          x(sample.endSeconds - sample.seconds), y(*value), x(sample.endSeconds),
                          y(*value));
  }
  // The last stretch has no missing sample after it to end it, so it is written out here.
  flush();
  return svg;
}

// The labels of a vertical axis from 0 to `top`, on the plot's left (with grid lines) or right.
template <typename Y>
std::string verticalAxis(const ChartFrame& frame, double top, Y y, bool left, const char* colour) {
  std::string svg;
  // `top` must be above zero, as tickStep needs. The right axis gets about half as many ticks as
  // the left one.
  const double step = tickStep(top, left ? 8 : 4);
  for (double tick = 0; tick <= top + 1e-9; tick += step) {
    if (left) {
      svg += fmt::format(
          "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\" stroke=\"#e0e0e0\"/>\n"
          "<text x=\"{3:.1f}\" y=\"{4:.1f}\" text-anchor=\"end\" fill=\"{5}\">{6:g}</text>\n",
          frame.left, y(tick), frame.left + frame.plotWidth(), frame.left - 8, y(tick) + 4, colour,
          tick);
    } else {
      // Labels alone: the left axis has already drawn the plot's grid, and a second one at other
      // heights would be hard to tell from it.
      svg += fmt::format(
          "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"start\" fill=\"{}\">{:g}</text>\n",
          frame.left + frame.plotWidth() + 8, y(tick) + 4, colour, tick);
    }
  }
  return svg;
}

// The position is the middle of the text. On the left the name reads upwards, on the right
// downwards.
std::string axisName(double x, double y, bool left, const char* colour, const std::string& name) {
  return fmt::format(
      "<text transform=\"translate({} {}) rotate({})\" text-anchor=\"middle\" fill=\"{}\">{}"
      "</text>\n",
      x, y, left ? -90 : 90, colour, escapeXml(name));
}

// A legend's entry: a short line in the entry's style and its text.
std::string legendEntry(double x, double y, const char* colour, const char* style,
                        const std::string& text) {
  return fmt::format(
      "<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"{3}\" {4}/>"
      "<text x=\"{5}\" y=\"{6}\">{7}</text>\n",
      x, y, x + 30, colour, style, x + 38, y + 4, escapeXml(text));
}

// Where each pass but the last ended, across both plots.
std::string passBoundaries(const measure::Timeline& timeline, double xTop) {
  std::string svg;
  for (std::size_t pass = 0; pass < timeline.passEnds.size(); ++pass) {
    const double at = timeline.passEnds[pass];
    // An end within the last half percent of the axis would lie on or next to the right border, so
    // it is skipped: on a 200 s axis, an end at 199.5 s. This is also how the last pass is
    // normally left out, as nothing here tests its index.
    if (at >= xTop * 0.995) {
      continue;
    }
    // Good for both plots, since their left and right margins are equal.
    const double x = kUpper.x(at, xTop);
    for (const ChartFrame& frame : {kUpper, kLower}) {
      svg += fmt::format(
          "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" stroke=\"{3}\" "
          "stroke-dasharray=\"2 3\"/>\n",
          x, frame.top, frame.top + frame.plotHeight(), kPassColour);
    }
    // Past a dozen the labels would run into each other: the lines alone show the passes.
    if (timeline.passEnds.size() <= 12) {
      // The text ends three units left of the line, inside the pass it names, and counts passes
      // from 1.
      svg += fmt::format(
          "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"end\" font-size=\"11\" fill=\"{}\">pass "
          "{} ends</text>\n",
          x - 3, kUpper.top + 14, kPassColour, pass + 1);
    }
  }
  return svg;
}

// A page that says why there is no timeline to draw, so that the file asked for is never missing
// or empty.
std::string tooFewSamples(const BenchReport& report) {
  const ChartFrame frame;
  // The timeline may be missing altogether, so it is read through a pointer that can be null, and
  // zeros are shown in its place.
  const measure::Timeline* timeline = report.timeline ? &*report.timeline : nullptr;
  const std::size_t samples = timeline != nullptr ? timeline->samples.size() : 0;
  // back() needs at least one sample, hence the test.
  const double seconds = samples > 0 ? timeline->samples.back().endSeconds : 0;
  std::string svg = chartOpening(frame, "primesearch over time: " + report.context.cpuModel,
                                 fmt::format("limit {}, path {}", report.limit, report.path));
  svg += fmt::format(
      "<text x=\"{0}\" y=\"{1}\" text-anchor=\"middle\" font-size=\"16\">No timeline to draw: "
      "{2} sample{3} in {4:.1f} s, one every {5:g} s; two are needed.</text>\n"
      "<text x=\"{0}\" y=\"{6}\" text-anchor=\"middle\">Give --sample-every a shorter time than "
      "half the soak's, or a longer --duration.</text>\n",
      frame.width / 2, frame.height / 2 - 10, samples, samples == 1 ? "" : "s", seconds,
      timeline != nullptr ? timeline->everySeconds : 0, frame.height / 2 + 16);
  return svg + "</svg>\n";
}

}  // namespace

std::string timelineChart(const BenchReport& report) {
  // The timeline's presence is tested before its samples are read. What follows relies on there
  // being a timeline.
  if (!report.timeline || report.timeline->samples.size() < 2) {
    return tooFewSamples(report);
  }
  const measure::Timeline& timeline = *report.timeline;
  // Starting from the sampling interval keeps the axis at least one interval long.
  double xTop = timeline.everySeconds;
  double mostRate = 0;
  double mostMHz = 0;
  // Starts from the number of processors, so the lower plot shows the whole capacity even when
  // little of it was used.
  double mostProcessors = static_cast<double>(timeline.processors.size());
  for (const measure::TimelineSample& sample : timeline.samples) {
    xTop = std::max(xTop, sample.endSeconds);
    mostRate = std::max(mostRate, sample.divisionsPerSecond);
    // A missing frequency counts as 0, so mostMHz stays 0 when no sample has one; the tests below
    // rely on that.
    mostMHz = std::max(mostMHz, sample.meanFrequencyMHz.value_or(0));
    mostProcessors = std::max(
        {mostProcessors, sample.ownProcessors.value_or(0), sample.otherProcessors.value_or(0)});
  }
  // Rates in units of 1e9 divisions per second keep the axis labels short.
  const double rateTop = std::max(mostRate / 1e9, 1e-3) * 1.1;
  const double mhzTop = std::max(mostMHz, 1.0) * 1.1;
  const double processorsTop = std::max(mostProcessors, 1.0) * 1.1;
  auto x = [&](double seconds) { return kUpper.x(seconds, xTop); };
  // Takes plain divisions per second and scales them to the axis's unit of 1e9 itself.
  auto yRate = [&](double rate) {
    return kUpper.top + kUpper.plotHeight() * (1 - rate / 1e9 / rateTop);
  };
  auto yMHz = [&](double mhz) { return kUpper.top + kUpper.plotHeight() * (1 - mhz / mhzTop); };
  auto yProcessors = [&](double processors) {
    return kLower.top + kLower.plotHeight() * (1 - processors / processorsTop);
  };
  // A frequency read from /proc/cpuinfo without cpufreq is the nominal clock: not drawn as if it
  // had been measured.
  const bool drawFrequency = mostMHz > 0 && !timeline.frequencyNominal;

  // kUpper carries the height of the whole page, so this one opening covers the lower plot too.
  std::string svg = chartOpening(kUpper, "primesearch over time: " + report.context.cpuModel,
                                 fmt::format("limit {}, path {}, a sample every {:g} s",
                                             report.limit, report.path, timeline.everySeconds));
  svg += horizontalAxisGrid(kUpper, xTop);
  svg += horizontalAxisGrid(kLower, xTop);
  // The ticks are in units of 1e9 while yRate expects plain divisions per second, so each tick is
  // multiplied back before it is placed.
  svg += verticalAxis(
      kUpper, rateTop, [&](double tick) { return yRate(tick * 1e9); }, true, kRateColour);
  if (drawFrequency) {
    svg += verticalAxis(kUpper, mhzTop, yMHz, false, kFrequencyColour);
  }
  svg += verticalAxis(kLower, processorsTop, yProcessors, true, "black");
  // No name here: the time axis is named once, below the lower plot.
  svg += plotBorder(kUpper, "");
  svg += plotBorder(kLower, "seconds since the start");
  svg += axisName(24, kUpper.top + kUpper.plotHeight() / 2, true, kRateColour,
                  "divisions per second (1e9)");
  // Three cases: no frequency in the samples, one that is drawn, and a nominal one that is only
  // mentioned. The text tells a reader why the right side has no scale.
  std::string frequencyName = "processor frequency: not available";
  if (drawFrequency) {
    frequencyName = "mean frequency of the usable processors (MHz)";
  } else if (mostMHz > 0) {
    frequencyName = "frequency: nominal, not measured";
  }
  svg += axisName(kUpper.width - 24, kUpper.top + kUpper.plotHeight() / 2, false,
                  drawFrequency ? kFrequencyColour : "black", frequencyName);
  svg += axisName(24, kLower.top + kLower.plotHeight() / 2, true, "black", "processors");

  svg += passBoundaries(timeline, xTop);
  svg += stepLines(
      timeline,
      [](const measure::TimelineSample& sample) {
        // stepLines tests for a missing value, so the rate, which is always present, is wrapped in
        // an optional.
        return std::optional(sample.divisionsPerSecond);
      },
      x, yRate, kRateColour, "stroke-width=\"2.5\"");
  if (drawFrequency) {
    svg += stepLines(
        timeline, [](const measure::TimelineSample& sample) { return sample.meanFrequencyMHz; }, x,
        yMHz, kFrequencyColour, "stroke-width=\"1.5\" stroke-dasharray=\"6 3\"");
  }
  // Processor time is optional in a sample; where it is missing the line breaks, although it
  // counted as 0 in the search for the axis's top.
  svg += stepLines(
      timeline, [](const measure::TimelineSample& sample) { return sample.ownProcessors; }, x,
      yProcessors, kOwnColour, "stroke-width=\"2\"");
  svg += stepLines(
      timeline, [](const measure::TimelineSample& sample) { return sample.otherProcessors; }, x,
      yProcessors, kOtherColour, "stroke-width=\"2\" stroke-dasharray=\"6 3\"");

  const double legendX = kUpper.left + 16;
  // Puts the legend inside the upper plot near its bottom, at 364 with the plot ending at 400,
  // which leaves room for a second entry at 382.
  const double upperLegendY = kUpper.top + kUpper.plotHeight() - 36;
  svg += legendEntry(legendX, upperLegendY, kRateColour, "stroke-width=\"2.5\"",
                     "divisions per second in each interval");
  if (drawFrequency) {
    svg += legendEntry(legendX, upperLegendY + 18, kFrequencyColour,
                       "stroke-width=\"1.5\" stroke-dasharray=\"6 3\"", "processor frequency");
  } else if (mostMHz > 0) {
    // Stands where the frequency's legend text would be: 22 is the second entry's 18 plus the 4
    // that legendEntry adds for its text.
    svg += fmt::format(
        "<text x=\"{}\" y=\"{}\">frequency {:.0f} MHz from /proc/cpuinfo without cpufreq: the "
        "nominal clock, not drawn</text>\n",
        legendX, upperLegendY + 22, mostMHz);
  }
  // At 444, between the upper plot's tick labels at 418 and the lower plot's top at 470.
  svg += legendEntry(legendX, kLower.top - 26, kOwnColour, "stroke-width=\"2\"",
                     "the search's own processor time");
  svg += legendEntry(legendX + 300, kLower.top - 26, kOtherColour,
                     "stroke-width=\"2\" stroke-dasharray=\"6 3\"",
                     "other programs on the usable processors");
  svg += "</svg>\n";
  return svg;
}

}  // namespace primesearch::bench
