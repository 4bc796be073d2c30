/*
 * Draws the speed-up against the number of threads as one SVG page. A first walk over the sweep
 * finds the ranges of both axes, from which the two scaling functions are made; later walks place
 * the bars, the median line and its dots through them. The elements are added from back to front:
 * grid, border, ideal line, measurements, legend. An empty sweep still gives a complete page with
 * axes.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "bench_tool/reports/report.hpp"
#include "bench_tool/reports/svg.hpp"

namespace primesearch::bench {

std::string sweepChart(const BenchReport& report) {
  const ChartFrame frame;
  const double left = frame.left;
  const double top = frame.top;
  const double plotWidth = frame.plotWidth();
  const double plotHeight = frame.plotHeight();

  // Both start at 1, so the axes keep a length above zero when the sweep is empty.
  double mostThreads = 1;
  double mostSpeedup = 1;
  // Multiplying a point's median time by its speed-up gives back the one-thread time: a median of
  // 25 s at a speed-up of 4 gives 100 s. Speed-ups for the fastest and slowest runs can then be
  // worked out from the same base.
  const double oneThreadWall =
      report.sweep.empty() ? 1
                           : report.sweep.front().wallSeconds.median * report.sweep.front().speedup;
  for (const SweepPoint& point : report.sweep) {
    mostThreads = std::max(mostThreads, static_cast<double>(point.threads));
    // The shortest time gives the highest speed-up, so the minimum decides how high the bars
    // reach.
    mostSpeedup = std::max(mostSpeedup, oneThreadWall / point.wallSeconds.min);
  }
  const double xTop = mostThreads;
  // Taking in the thread count leaves room for the ideal line, whose speed-up equals its threads,
  // and the 5 percent keeps the highest point off the border. With 16 threads and a best speed-up
  // of 12 the axis ends at 16.8.
  const double yTop = std::max(mostThreads, mostSpeedup) * 1.05;
  auto x = [&](double threads) { return frame.x(threads, xTop); };
  // SVG's y grows downwards, hence the 1 minus: with this frame a speed-up of 0 lands at 430, the
  // plot's bottom, and yTop at 70.
  auto y = [&](double speedup) { return top + plotHeight * (1 - speedup / yTop); };

  std::string svg = chartOpening(
      frame, "primesearch speed-up: " + report.context.cpuModel,
      fmt::format("limit {}, path {}, {} run{} a point, bars from the fastest to the slowest",
                  report.limit, report.path, report.repetitions,
                  report.repetitions == 1 ? "" : "s"));
  svg += horizontalAxisGrid(frame, xTop);
  const double yStep = tickStep(yTop, 8);
  for (double tick = 0; tick <= yTop + 1e-9; tick += yStep) {
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\" stroke=\"#e0e0e0\"/>\n"
        "<text x=\"{3:.1f}\" y=\"{4:.1f}\" text-anchor=\"end\">{5:g}</text>\n",
        left, y(tick), left + plotWidth, left - 8, y(tick) + 4, tick);
  }
  svg += plotBorder(frame, "threads dividing (the driver and its workers)");
  // The text is moved first and then turned about its own anchor, so it stays centred on the
  // plot's height.
  svg += fmt::format(
      "<text transform=\"translate(24 {}) rotate(-90)\" text-anchor=\"middle\">speed-up over one "
      "thread</text>\n",
      top + plotHeight / 2);

  // The ideal, then the measured points with their bars.
  svg += fmt::format(
      "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#888\" "
      "stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>\n",
      x(0), y(0), x(std::min(xTop, yTop)), y(std::min(xTop, yTop)));
  std::string line;
  for (const SweepPoint& point : report.sweep) {
    const double px = x(static_cast<double>(point.threads));
    // Times and speed-ups run opposite ways: the fastest run is the bar's upper end and the
    // slowest its lower end.
    const double fastest = oneThreadWall / point.wallSeconds.min;
    const double slowest = oneThreadWall / point.wallSeconds.max;
    // One upright line with a cap ten units wide at each end; a point whose runs took equal time
    // shrinks to a single cap.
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
  // A separate walk after the polyline, so that the dots lie over the line.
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
      left + 16, top + 18, left + 46, left + 54, top + 22, top + 38, top + 42);
  svg += "</svg>\n";
  return svg;
}

}  // namespace primesearch::bench
