#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "bench_tool/reports/report.hpp"
#include "bench_tool/reports/svg.hpp"

namespace primesearch::bench {

std::string timelineChart(const BenchReport& report) {
  const ChartFrame frame{.left = 90, .right = 80};
  const double width = frame.width;
  const double left = frame.left;
  const double top = frame.top;
  constexpr const char* kRateColour = "#1f5fbf";
  constexpr const char* kFrequencyColour = "#c0392b";
  const double plotWidth = frame.plotWidth();
  const double plotHeight = frame.plotHeight();
  const measure::Timeline& timeline = *report.timeline;

  double xTop = timeline.everySeconds;
  double mostRate = 0;
  double mostMHz = 0;
  for (const measure::TimelineSample& sample : timeline.samples) {
    xTop = std::max(xTop, sample.endSeconds);
    mostRate = std::max(mostRate, sample.divisionsPerSecond);
    mostMHz = std::max(mostMHz, sample.meanFrequencyMHz.value_or(0));
  }
  // Rates in units of 1e9 divisions per second keep the axis labels short.
  const double rateTop = std::max(mostRate / 1e9, 1e-3) * 1.1;
  const double mhzTop = std::max(mostMHz, 1.0) * 1.1;
  auto x = [&](double seconds) { return frame.x(seconds, xTop); };
  auto yRate = [&](double rate) { return top + plotHeight * (1 - rate / 1e9 / rateTop); };
  auto yMHz = [&](double mhz) { return top + plotHeight * (1 - mhz / mhzTop); };

  std::string svg = chartOpening(frame, "primesearch over time: " + report.context.cpuModel,
                                 fmt::format("limit {}, path {}, a sample every {:g} s",
                                             report.limit, report.path, timeline.everySeconds));
  svg += horizontalAxisGrid(frame, xTop);
  const double rateStep = tickStep(rateTop, 8);
  for (double tick = 0; tick <= rateTop + 1e-9; tick += rateStep) {
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\" stroke=\"#e0e0e0\"/>\n"
        "<text x=\"{3:.1f}\" y=\"{4:.1f}\" text-anchor=\"end\" fill=\"{5}\">{6:g}</text>\n",
        left, yRate(tick * 1e9), left + plotWidth, left - 8, yRate(tick * 1e9) + 4, kRateColour,
        tick);
  }
  const bool haveFrequency = mostMHz > 0;
  if (haveFrequency) {
    const double mhzStep = tickStep(mhzTop, 8);
    for (double tick = 0; tick <= mhzTop + 1e-9; tick += mhzStep) {
      svg += fmt::format(
          "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"start\" fill=\"{}\">{:g}</text>\n",
          left + plotWidth + 8, yMHz(tick) + 4, kFrequencyColour, tick);
    }
  }
  svg += plotBorder(frame, "seconds since the start");
  svg += fmt::format(
      "<text transform=\"translate(24 {}) rotate(-90)\" text-anchor=\"middle\" fill=\"{}\">"
      "divisions per second (1e9)</text>\n",
      top + plotHeight / 2, kRateColour);
  svg += fmt::format(
      "<text transform=\"translate({} {}) rotate(90)\" text-anchor=\"middle\" fill=\"{}\">{}"
      "</text>\n",
      width - 24, top + plotHeight / 2, kFrequencyColour,
      haveFrequency ? "mean frequency of the usable processors (MHz)"
                    : "processor frequency: not available");

  // Each sample is a step over its interval: the rate is the interval's, not a point's.
  std::string rateLine;
  std::string frequencyLine;
  for (const measure::TimelineSample& sample : timeline.samples) {
    const double from = x(sample.endSeconds - sample.seconds);
    const double to = x(sample.endSeconds);
    const double rate = yRate(sample.divisionsPerSecond);
    rateLine += fmt::format("{}{:.1f},{:.1f} {:.1f},{:.1f}", rateLine.empty() ? "" : " ", from,
                            rate, to, rate);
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
  svg += fmt::format(
      "<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"{7}\" stroke-width=\"2.5\"/>"
      "<text x=\"{3}\" y=\"{4}\">divisions per second in each interval</text>\n"
      "<line x1=\"{0}\" y1=\"{5}\" x2=\"{2}\" y2=\"{5}\" stroke=\"{8}\" stroke-width=\"1.5\" "
      "stroke-dasharray=\"6 3\"/><text x=\"{3}\" y=\"{6}\">processor frequency</text>\n",
      left + 16, top + plotHeight - 38, left + 46, left + 54, top + plotHeight - 34,
      top + plotHeight - 18, top + plotHeight - 14, kRateColour, kFrequencyColour);
  svg += "</svg>\n";
  return svg;
}

}  // namespace primesearch::bench
