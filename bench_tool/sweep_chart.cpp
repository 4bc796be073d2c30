/*
 * Draws the sweep's speed-ups as one SVG string, built in the order it is painted. A first pass
 * over the points finds the axis tops, on which the `x` and `y` lambdas depend; everything after
 * it goes through those two to turn threads and speed-ups into SVG units. Later elements cover
 * earlier ones, so the grid comes first, then the ideal line, the bars, the median line and its
 * dots.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "bench_tool/report.hpp"
#include "bench_tool/svg.hpp"

namespace primesearch::bench {

std::string sweepChart(const BenchReport& report) {
  constexpr double kWidth = 760;
  constexpr double kHeight = 500;
  constexpr double kLeft = 80;
  constexpr double kRight = 30;
  constexpr double kTop = 70;
  constexpr double kBottom = 70;
  const double plotWidth = kWidth - kLeft - kRight;
  const double plotHeight = kHeight - kTop - kBottom;

  // Both start at 1, so that an empty sweep still gives axes of nonzero length and draws a chart
  // without points.
  double mostThreads = 1;
  double mostSpeedup = 1;
  // The one-thread time is recovered from the first point, as its speed-up is that time over its
  // median: a median of 5 s at a speed-up of 1.8 gives 9 s. The sweep therefore need not begin at
  // one thread.
  const double oneThreadWall =
      report.sweep.empty() ? 1
                           : report.sweep.front().wallSeconds.median * report.sweep.front().speedup;
  for (const SweepPoint& point : report.sweep) {
    mostThreads = std::max(mostThreads, static_cast<double>(point.threads));
    // The shortest wall time gives the highest speed-up, so the top of each bar stays inside the
    // plot.
    mostSpeedup = std::max(mostSpeedup, oneThreadWall / point.wallSeconds.min);
  }
  const double xTop = mostThreads;
  // The ideal line ends at a speed-up of mostThreads, so the axis must reach at least that, with
  // 5% to spare: 8 threads and a best speed-up of 7.5 give 8.4.
  const double yTop = std::max(mostThreads, mostSpeedup) * 1.05;
  auto x = [&](double threads) { return kLeft + plotWidth * threads / xTop; };
  // SVG's y grows downwards, hence the 1 - ...: a speed-up of 0 lies at 430, the plot's bottom,
  // and yTop at 70.
  auto y = [&](double speedup) { return kTop + plotHeight * (1 - speedup / yTop); };

  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} "
      "{1}\" font-family=\"sans-serif\" font-size=\"13\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n",
      kWidth, kHeight);
  svg += fmt::format(
      "<text x=\"{}\" y=\"28\" text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\">"
      "primesearch speed-up: {}</text>\n",
      kWidth / 2, escapeXml(report.context.cpuModel));
  svg += fmt::format(
      "<text x=\"{}\" y=\"48\" text-anchor=\"middle\">limit {}, path {}, {} run{} a point, "
      "bars from the fastest to the slowest</text>\n",
      kWidth / 2, report.limit, escapeXml(report.path), report.repetitions,
      report.repetitions == 1 ? "" : "s");

  // Grid, ticks and labels.
  const double xStep = tickStep(xTop, 8);
  // The steps add up rounding errors; the 1e-9 keeps a last tick that lands a hair beyond the top.
  for (double tick = 0; tick <= xTop + 1e-9; tick += xStep) {
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" stroke=\"#e0e0e0\"/>\n"
        "<text x=\"{0:.1f}\" y=\"{3:.1f}\" text-anchor=\"middle\">{4}</text>\n",
        x(tick), kTop, kTop + plotHeight, kTop + plotHeight + 18, tick);
  }
  const double yStep = tickStep(yTop, 8);
  for (double tick = 0; tick <= yTop + 1e-9; tick += yStep) {
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\" stroke=\"#e0e0e0\"/>\n"
        "<text x=\"{3:.1f}\" y=\"{4:.1f}\" text-anchor=\"end\">{5}</text>\n",
        kLeft, y(tick), kLeft + plotWidth, kLeft - 8, y(tick) + 4, tick);
  }
  svg += fmt::format(
      "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"black\"/>\n",
      kLeft, kTop, plotWidth, plotHeight);
  svg += fmt::format(
      "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">threads dividing (the driver and its "
      "workers)</text>\n",
      kLeft + plotWidth / 2, kHeight - 22);
  svg += fmt::format(
      "<text transform=\"translate(24 {}) rotate(-90)\" text-anchor=\"middle\">speed-up over one "
      "thread</text>\n",
      kTop + plotHeight / 2);

  // The ideal, then the measured points with their bars.
  svg += fmt::format(
      "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#888\" "
      "stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>\n",
      x(0), y(0), x(std::min(xTop, yTop)), y(std::min(xTop, yTop)));
  // Gathers the medians' points while the bars are drawn, so that the polyline can follow them all
  // and lie over them.
  std::string line;
  for (const SweepPoint& point : report.sweep) {
    const double px = x(static_cast<double>(point.threads));
    // Speed-up and time run opposite ways: the least time is the bar's upper end and the greatest
    // its lower.
    const double fastest = oneThreadWall / point.wallSeconds.min;
    const double slowest = oneThreadWall / point.wallSeconds.max;
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" stroke=\"#1f5fbf\" "
        "stroke-width=\"1.5\"/>\n"
        "<line x1=\"{3:.1f}\" y1=\"{1:.1f}\" x2=\"{4:.1f}\" y2=\"{1:.1f}\" stroke=\"#1f5fbf\"/>\n"
        "<line x1=\"{3:.1f}\" y1=\"{2:.1f}\" x2=\"{4:.1f}\" y2=\"{2:.1f}\" stroke=\"#1f5fbf\"/>\n",
        px, y(fastest), y(slowest), px - 5, px + 5);
    line += fmt::format("{}{:.1f},{:.1f}", line.empty() ? "" : " ", px, y(point.speedup));
  }
  svg += fmt::format(
      "<polyline points=\"{}\" fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"2.5\"/>\n", line);
  // A loop of its own, after the polyline, so that the dots are painted over the line.
  for (const SweepPoint& point : report.sweep) {
    svg += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"4\" fill=\"#1f5fbf\"/>\n",
                       x(static_cast<double>(point.threads)), y(point.speedup));
  }
  // Legend.
  svg += fmt::format(
      "<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"#1f5fbf\" stroke-width=\"2.5\"/>"
      "<text x=\"{3}\" y=\"{4}\">measured (median)</text>\n"
      "<line x1=\"{0}\" y1=\"{5}\" x2=\"{2}\" y2=\"{5}\" stroke=\"#888\" stroke-width=\"1.5\" "
      "stroke-dasharray=\"6 4\"/><text x=\"{3}\" y=\"{6}\">ideal</text>\n",
      kLeft + 16, kTop + 18, kLeft + 46, kLeft + 54, kTop + 22, kTop + 38, kTop + 42);
  svg += "</svg>\n";
  return svg;
}

}  // namespace primesearch::bench
