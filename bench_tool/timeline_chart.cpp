/*
 * Draws a run's timeline as one SVG string with two vertical axes: the rate of divisions on the
 * left and the processors' mean frequency on the right. A first pass over the samples sets the
 * three axis tops that the lambdas `x`, `yRate` and `yMHz` scale by. A second pass builds both
 * curves as point lists, which are painted over the grid. Samples may lack a frequency, and if
 * none has one, the right axis has no ticks and its title says so.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "bench_tool/report.hpp"
#include "bench_tool/svg.hpp"

namespace primesearch::bench {

std::string timelineChart(const BenchReport& report) {
  constexpr double kWidth = 760;
  constexpr double kHeight = 500;
  constexpr double kLeft = 90;
  constexpr double kRight = 80;
  constexpr double kTop = 70;
  constexpr double kBottom = 70;
  constexpr const char* kRateColour = "#1f5fbf";
  constexpr const char* kFrequencyColour = "#c0392b";
  const double plotWidth = kWidth - kLeft - kRight;
  const double plotHeight = kHeight - kTop - kBottom;
  // The report must hold a timeline: it is dereferenced without a test.
  const measure::Timeline& timeline = *report.timeline;

  // Starting from one sampling interval gives the time axis a length even when there are no
  // samples.
  double xTop = timeline.everySeconds;
  double mostRate = 0;
  double mostMHz = 0;
  for (const measure::TimelineSample& sample : timeline.samples) {
    xTop = std::max(xTop, sample.endSeconds);
    mostRate = std::max(mostRate, sample.divisionsPerSecond);
    // A sample without a frequency counts as 0, so mostMHz stays 0 when none has one;
    // haveFrequency relies on this.
    mostMHz = std::max(mostMHz, sample.meanFrequencyMHz.value_or(0));
  }
  // Rates in units of 1e9 divisions per second keep the axis labels short.
  const double rateTop = std::max(mostRate / 1e9, 1e-3) * 1.1;
  // The floors here and on rateTop keep both tops above 0, as the lambdas divide by them and a
  // rate step of 0 would not advance its loop. The factor leaves 10% of room: 4e9 divisions per
  // second give a rateTop of 4.4.
  const double mhzTop = std::max(mostMHz, 1.0) * 1.1;
  auto x = [&](double seconds) { return kLeft + plotWidth * seconds / xTop; };
  // Takes plain divisions per second and scales them itself, while rateTop is already in units of
  // 1e9. With a rateTop of 4.4, a rate of 2.2e9 lands at 250, halfway up the plot.
  auto yRate = [&](double rate) { return kTop + plotHeight * (1 - rate / 1e9 / rateTop); };
  auto yMHz = [&](double mhz) { return kTop + plotHeight * (1 - mhz / mhzTop); };

  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} "
      "{1}\" font-family=\"sans-serif\" font-size=\"13\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n",
      kWidth, kHeight);
  svg += fmt::format(
      "<text x=\"{}\" y=\"28\" text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\">"
      "primesearch over time: {}</text>\n",
      kWidth / 2, escapeXml(report.context.cpuModel));
  svg += fmt::format(
      "<text x=\"{}\" y=\"48\" text-anchor=\"middle\">limit {}, path {}, a sample every {:g} s"
      "</text>\n",
      kWidth / 2, report.limit, escapeXml(report.path), timeline.everySeconds);

  const double xStep = tickStep(xTop, 8);
  for (double tick = 0; tick <= xTop + 1e-9; tick += xStep) {
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" stroke=\"#e0e0e0\"/>\n"
        "<text x=\"{0:.1f}\" y=\"{3:.1f}\" text-anchor=\"middle\">{4:g}</text>\n",
        x(tick), kTop, kTop + plotHeight, kTop + plotHeight + 18, tick);
  }
  // The ticks are in the labels' units, so each is multiplied by 1e9 before yRate. A rateTop of
  // 4.4 gives a step of 1 and labels 0 to 4.
  const double rateStep = tickStep(rateTop, 8);
  for (double tick = 0; tick <= rateTop + 1e-9; tick += rateStep) {
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\" stroke=\"#e0e0e0\"/>\n"
        "<text x=\"{3:.1f}\" y=\"{4:.1f}\" text-anchor=\"end\" fill=\"{5}\">{6:g}</text>\n",
        kLeft, yRate(tick * 1e9), kLeft + plotWidth, kLeft - 8, yRate(tick * 1e9) + 4, kRateColour,
        tick);
  }
  // Only the labels of the right axis are drawn, without grid lines: its ticks need not fall at
  // the heights of the rate's.
  const bool haveFrequency = mostMHz > 0;
  if (haveFrequency) {
    const double mhzStep = tickStep(mhzTop, 8);
    for (double tick = 0; tick <= mhzTop + 1e-9; tick += mhzStep) {
      svg += fmt::format(
          "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"start\" fill=\"{}\">{:g}</text>\n",
          kLeft + plotWidth + 8, yMHz(tick) + 4, kFrequencyColour, tick);
    }
  }
  svg += fmt::format(
      "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"black\"/>\n",
      kLeft, kTop, plotWidth, plotHeight);
  svg += fmt::format(
      "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">seconds since the start"
      "</text>\n",
      kLeft + plotWidth / 2, kHeight - 22);
  svg += fmt::format(
      "<text transform=\"translate(24 {}) rotate(-90)\" text-anchor=\"middle\" fill=\"{}\">"
      "divisions per second (1e9)</text>\n",
      kTop + plotHeight / 2, kRateColour);
  svg += fmt::format(
      "<text transform=\"translate({} {}) rotate(90)\" text-anchor=\"middle\" fill=\"{}\">{}"
      "</text>\n",
      kWidth - 24, kTop + plotHeight / 2, kFrequencyColour,
      haveFrequency ? "mean frequency of the usable processors (MHz)"
                    : "processor frequency: not available");

  // Each sample is a step over its interval: the rate is the interval's, not a point's.
  std::string rateLine;
  // Stays empty when no sample has a frequency, and the second polyline is then left out.
  std::string frequencyLine;
  for (const measure::TimelineSample& sample : timeline.samples) {
    // A sample that ends at 10 s and lasted 5 s gives a level piece from 5 to 10. If the next one
    // starts at 10, the polyline joins the two levels with a vertical line.
    const double from = x(sample.endSeconds - sample.seconds);
    const double to = x(sample.endSeconds);
    const double rate = yRate(sample.divisionsPerSecond);
    rateLine += fmt::format("{}{:.1f},{:.1f} {:.1f},{:.1f}", rateLine.empty() ? "" : " ", from,
                            rate, to, rate);
    // The frequency is a single point at the interval's end, not a step. A sample without one is
    // skipped, so the line runs straight between its neighbours.
    if (sample.meanFrequencyMHz) {
      frequencyLine += fmt::format("{}{:.1f},{:.1f}", frequencyLine.empty() ? "" : " ", to,
                                   yMHz(*sample.meanFrequencyMHz));
    }
  }
  svg += fmt::format("<polyline points=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"2.5\"/>\n",
                     rateLine, kRateColour);
  if (!frequencyLine.empty()) {
    svg += fmt::format(
        "<polyline points=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\" "
        "stroke-dasharray=\"6 3\"/>\n",
        frequencyLine, kFrequencyColour);
  }
  // The arguments are numbered because both entries share x positions; the colours come last, as
  // {7} and {8}. The legend sits at the plot's lower left, measured up from its bottom edge.
  svg += fmt::format(
      "<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"{7}\" stroke-width=\"2.5\"/>"
      "<text x=\"{3}\" y=\"{4}\">divisions per second in each interval</text>\n"
      "<line x1=\"{0}\" y1=\"{5}\" x2=\"{2}\" y2=\"{5}\" stroke=\"{8}\" stroke-width=\"1.5\" "
      "stroke-dasharray=\"6 3\"/><text x=\"{3}\" y=\"{6}\">processor frequency</text>\n",
      kLeft + 16, kTop + plotHeight - 38, kLeft + 46, kLeft + 54, kTop + plotHeight - 34,
      kTop + plotHeight - 18, kTop + plotHeight - 14, kRateColour, kFrequencyColour);
  svg += "</svg>\n";
  return svg;
}

}  // namespace primesearch::bench
