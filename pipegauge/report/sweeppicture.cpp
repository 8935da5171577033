// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/report/sweeppicture.h"

#include "pipegauge/base/textformat.h"
#include "pipegauge/engine/sweepplan.h"
#include "pipegauge/report/runpicture.h"
#include "pipegauge/report/svgtext.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace pipegauge {

namespace {

// Draws a sweep as one SVG string and can save it to a file. write() opens the file and streams
// into it what svg() returns. svg() lays the page out from top to bottom with one running y, which
// the heading, the chart and the table's text lines each push down. chart() draws at the y it is
// given and returns only markup, so its caller must add the height it takes. The page height is
// known only once the last text line is placed, so the opening tag is built last and put in front
// of the body.
constexpr double kWidth = 1000;
constexpr double kLeft = 90; // room for the rate axis's labels
constexpr double kRight = 30;
constexpr double kChartHeight = 280;
constexpr double kLineHeight = kSvgLineHeight;
constexpr const char* kMono = kSvgMono;
// One colour per depth; depths past the eighth share the last.
constexpr const char* kCurveColours[] = {"#08519c", "#3182bd", "#31a354", "#e6550d",
                                         "#756bb1", "#a50f15", "#636363", "#dd1c77"};

// Runs of spaces in the table's text survive only because of xml:space; by default SVG folds each
// run into one, and columns lined up with spaces would collapse.
std::string mono_at(double y, const std::string& text) {
    return format("<text x=\"20\" y=\"%.1f\" %s font-size=\"12\" xml:space=\"preserve\">", y,
                  kMono) +
           xml_text(text) + "</text>\n";
}

} // namespace

// Needs at least one size in the plan, since the axis is scaled from its first and last entries;
// svg() checks this before the call. Both scales are settled first, from the grid and the default
// queue together, so that the curves and the square share them. SVG paints in document order, so
// the square and the ring come last, over the curves.
std::string SweepPicture::chart(const SweepTable& table, double top) const {
    const SweepPlan& plan = table.plan();
    const double left = kLeft;
    const double width = kWidth - kLeft - kRight;
    const double bottom = top + kChartHeight;
    double highest = 0;
    for (unsigned size : plan.sizes) {
        for (unsigned depth : plan.depths)
            highest = std::max(highest, table.rate({size, depth}).value_or(0));
    }
    // The default queue is measured after the grid when the grid lacks it:
    // its size gets a place on the axis too.
    const SweepCell& fallback = plan.default_queue;
    const std::optional<double> fallback_rate = table.rate(fallback);
    std::vector<unsigned> axis = plan.sizes;
    if (fallback_rate) {
        highest = std::max(highest, *fallback_rate);
        // A size already in the grid must not be labelled twice. An added one gets a grid line and
        // the square but no curve point, because the curves walk plan.sizes; sorting puts the
        // smallest and largest size at the ends, where low and span look for them.
        if (std::find(axis.begin(), axis.end(), fallback.transfer_size) == axis.end()) {
            axis.push_back(fallback.transfer_size);
            std::sort(axis.begin(), axis.end());
        }
    }
    // A tenth of headroom over the highest rate: 450 MB/s gives 495, which rounds up to an axis
    // top of 500.
    const double axis_top = round_up(highest * 1.1);
    // Sizes on a log axis, with a margin at each end.
    const double low = std::log2(static_cast<double>(axis.front()));
    // A single size has no spread, and x_of would divide by zero; the floor of one doubling puts
    // that size at the left margin instead.
    const double span = std::max(1.0, std::log2(static_cast<double>(axis.back())) - low);
    // With sizes from 512 to 8192, low is 9 and span 4, so 2048 lands at 0.04 + 0.92 * 2 / 4 = 0.5
    // of the width, x = 530.
    const auto x_of = [&](unsigned size) {
        return left + width * (0.04 + 0.92 * (std::log2(static_cast<double>(size)) - low) / span);
    };
    // SVG's y grows downwards, so a rate is taken off the bottom edge: 50 on an axis up to 200
    // lies 70 pixels above it.
    const auto y_of = [&](double rate) { return bottom - kChartHeight * rate / axis_top; };

    std::string svg = text_at(left, top - 10,
                              "rate (MB/s) against transfer size (log scale), a curve per queue "
                              "depth",
                              " font-size=\"14\" font-weight=\"bold\"");
    svg += format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#f8f8f8\" "
                  "stroke=\"#888\"/>\n",
                  left, top, width, kChartHeight);
    for (int tick = 0; tick <= 4; ++tick) {
        const double rate = axis_top * tick / 4;
        svg += format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n",
                      left, y_of(rate), left + width, y_of(rate));
        svg += text_at(left - 6, y_of(rate) + 4, format("%g", rate),
                       " font-size=\"11\" text-anchor=\"end\"");
    }
    for (unsigned size : axis) {
        svg += format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n",
                      x_of(size), top, x_of(size), bottom);
        svg += text_at(x_of(size), bottom + 14, size_text(size),
                       " font-size=\"11\" text-anchor=\"middle\"");
    }
    for (size_t d = 0; d < plan.depths.size(); ++d) {
        const char* colour = kCurveColours[std::min(d, std::size(kCurveColours) - 1)];
        std::string points;
        // A curve breaks where a cell was not measured.
        const auto flush = [&] {
            // A measured cell between two gaps leaves a single point, for which a polyline shows
            // nothing; the circle drawn at each measured cell still marks it.
            if (!points.empty())
                svg += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"" + colour +
                       "\" stroke-width=\"2\"/>\n";
            points.clear();
        };
        for (unsigned size : plan.sizes) {
            const std::optional<double> rate = table.rate({size, plan.depths[d]});
            if (!rate) {
                flush();
                continue;
            }
            points += format("%.1f,%.1f ", x_of(size), y_of(*rate));
            svg += format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\"/>\n", x_of(size),
                          y_of(*rate), colour);
        }
        // The last stretch has no gap after it, so it is written out here.
        flush();
        // The legend under the size axis, a sample of each curve.
        const double legend_x = left + 92.0 * static_cast<double>(d);
        svg += format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                      "stroke-width=\"3\"/>\n",
                      legend_x, bottom + 34, legend_x + 20, bottom + 34, colour);
        svg += text_at(legend_x + 25, bottom + 38, format("depth %u", plan.depths[d]),
                       " font-size=\"11\"");
    }
    // A rectangle is placed by its top left corner: half its 12 pixel side comes off both
    // coordinates to centre it on the point.
    if (fallback_rate)
        svg += format("<rect class=\"default\" x=\"%.1f\" y=\"%.1f\" width=\"12\" height=\"12\" "
                      "fill=\"none\" stroke=\"#000\" stroke-width=\"1.5\"/>\n",
                      x_of(fallback.transfer_size) - 6, y_of(*fallback_rate) - 6);
    std::string marks = "square: the default queue";
    if (const std::optional<SweepCell> best = table.best()) {
        // Relies on best() naming only a cell that has a rate.
        const double rate = *table.rate(*best);
        const double x = x_of(best->transfer_size);
        const double y = y_of(rate);
        svg += format("<circle class=\"best\" cx=\"%.1f\" cy=\"%.1f\" r=\"8\" fill=\"none\" "
                      "stroke=\"#000\" stroke-width=\"2\"/>\n",
                      x, y);
        // Right of the ring, or left of it where the chart's edge is nearer
        // than the label is long (about 7 pixels a character); under it
        // where the chart's top is too near.
        const std::string label = "best: " + cell_text(*best) + format(", %.2f MB/s", rate);
        // The chart ends at x = 970, so a label of 30 characters (210 pixels) goes on the right up
        // to x = 748 and on the left beyond that.
        const bool fits = x + 12 + 7.0 * static_cast<double>(label.size()) <= left + width;
        // The label moves under the ring when the point is less than 26 pixels below the chart's
        // top: 454 on an axis up to 500 is about 25.8 below it and moves, 450 is 28 below and
        // keeps its label above.
        const double label_y = y - 12 < top + 14 ? y + 22 : y - 12;
        svg += text_at(fits ? x + 12 : x - 12, label_y, label,
                       fits ? " font-size=\"12\" font-weight=\"bold\""
                            : " font-size=\"12\" font-weight=\"bold\" text-anchor=\"end\"");
        marks = "ring: the best queue; " + marks;
    }
    svg += text_at(left + width, bottom + 38, marks, " font-size=\"11\" text-anchor=\"end\"");
    return svg;
}

std::string SweepPicture::svg(const SweepTable& table, bool passed,
                              const std::string& ended) const {
    double y = 28;
    const std::string verdict =
        std::string(passed ? "passed: " : "FAILED: ") + ended + "; " + table.verdict();
    std::string body = picture_heading(y, passed, verdict, title_, device_, command_line_);
    if (!table.plan().sizes.empty()) {
        body += chart(table, y);
        // The 56 pixels below the frame hold the size labels and the legend, whose baseline is 38
        // down.
        y += kChartHeight + 56;
    }
    const std::string text = table.text();
    size_t from = 0;
    while (from <= text.size()) {
        // Without a further newline find() gives npos, which min() turns into the text's length;
        // `from` then passes the end and stops the loop. A text that ends in a newline gives one
        // more, empty line.
        const size_t end = std::min(text.find('\n', from), text.size());
        y += kLineHeight;
        body += mono_at(y, text.substr(from, end - from));
        from = end + 1;
    }
    const double height = y + 20;
    return format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                  "viewBox=\"0 0 %.0f %.0f\">\n"
                  "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                  kWidth, height, kWidth, height) +
           body + "</svg>\n";
}

std::optional<std::string> SweepPicture::write(const SweepTable& table, bool passed,
                                               const std::string& ended) const {
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    if (file)
        file << svg(table, passed, ended);
    // Pushes buffered bytes out now, so that a failed write shows in the stream's state before the
    // result is decided; the destructor would close the file without reporting it.
    if (file)
        file.flush();
    if (!file)
        return "cannot write the picture to " + path_ + ": " + std::strerror(errno);
    return std::nullopt;
}

} // namespace pipegauge
