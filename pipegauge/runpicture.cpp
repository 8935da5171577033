// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/runpicture.h"

#include "pipegauge/report.h"
#include "pipegauge/textescape.h"
#include "pipegauge/textformat.h"
#include "usb/hextext.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <utility>

namespace pipegauge {

namespace {

// Gathers what a run reports and draws it as a single SVG page: headings, a chart of the rate over
// time, a latency histogram if there is one, and the summary as text. The describe, add and set
// methods only store state; svg() then lays the parts out from top to bottom, moving one y
// position down past each. Seconds of rate are kept as points that are merged in pairs when there
// are too many, so one point may stand for several seconds. Coordinates are SVG units, with y
// growing downwards.
constexpr double kWidth = 1000;
constexpr double kLeft = 90; // room for the rate axis's labels
constexpr double kRight = 30;
constexpr double kChartHeight = 220;
constexpr double kLineHeight = 16;
constexpr const char* kFont = "font-family=\"DejaVu Sans, Arial, sans-serif\"";
constexpr const char* kMono = "font-family=\"DejaVu Sans Mono, Consolas, monospace\"";

// A round number at or above `value`, for the top of an axis: 1, 2, 2.5 or 5
// times a power of ten.
double round_up(double value) {
    // Written as a negation so that NaN is caught along with zero and negatives. The result is
    // then above zero, which lets callers divide by it.
    if (!(value > 0))
        return 1;
    // For 37 the power is 10, the steps tried are 10, 20, 25 and 50, and 50 is returned.
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (double step : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        // The tiny slack keeps a value that is round but for floating-point error on its own step:
        // 20.000000001 gives 20, not 25.
        if (step * power >= value * (1 - 1e-9))
            return step * power;
    }
    return 10 * power;
}

// A time in the unit that suits it: "640 µs", "1.25 ms", "2 s".
std::string time_label(double seconds) {
    if (seconds <= 0)
        return "0";
    // Rounds to a tenth of a microsecond here, and to hundredths of the unit below; %g then drops
    // trailing zeros, so 0.00125 s reads "1.25 ms".
    if (seconds < 1e-3)
        return format("%g \xc2\xb5s", std::round(seconds * 1e7) / 10);
    if (seconds < 1)
        return format("%g ms", std::round(seconds * 1e5) / 100);
    return format("%g s", std::round(seconds * 100) / 100);
}

// `text` is escaped, but `extra` goes into the tag as it stands. It must hold whole attributes and
// begin with a space, since nothing separates it from the font.
std::string text_at(double x, double y, const std::string& text, const char* extra = "") {
    return format("<text x=\"%.1f\" y=\"%.1f\" %s%s>", x, y, kFont, extra) + xml_text(text) +
           "</text>\n";
}

} // namespace

std::string xml_text(const std::string& text) {
    return escaped(text, EscapeFor::Xml);
}

// Joins arguments into one line that a POSIX shell would split back into the same words.
std::string shell_words(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty())
            line += ' ';
        // An empty word is not plain: it has to appear as '' or it would vanish from the line.
        const bool plain =
            !word.empty() && word.find_first_of(" \t\n'\"\\$`*?[]{}()<>|&;#~") == std::string::npos;
        if (plain) {
            line += word;
            continue;
        }
        // Nothing can be escaped inside single quotes, so a quote in the word closes them, adds an
        // escaped quote and opens them again: it's becomes 'it'\''s'.
        line += '\'';
        for (char c : word)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

RunPicture::RunPicture(std::string command_line, std::string rate_unit)
    : command_line_(std::move(command_line)), rate_unit_(std::move(rate_unit)) {}

void RunPicture::describe(const RunDescription& run) {
    // Indexed by the numeric value of the direction, so the order must follow Direction.
    const char* modes[] = {"write", "read", "loop", "check", "latency"};
    const bool two_way = run.direction == Direction::Loop || run.direction == Direction::Latency;
    title_ = std::string("pipegauge ") + modes[static_cast<int>(run.direction)] + ": endpoint " +
             usb::endpoint_name(run.endpoint) +
             (two_way ? " to " + usb::endpoint_name(run.in_endpoint) : "") + ", " +
             run.transfer_type;
    device_ = format("device %04x:%04x (bus %u, address %u), ", run.vendor_id, run.product_id,
                     run.bus, run.address) +
              speed_text(run.speed);
    // Decides whether rate_chart draws the loss marks, and depends on this exact spelling of the
    // transfer type.
    isochronous_ = run.transfer_type == "isochronous";
}

// `pending_` counts the calls gathered in the last point. With seconds_per_point_ at 4, one call
// starts a point, the next three are folded into it and the fifth starts another.
void RunPicture::add_rate(double start, double duration, double rate) {
    if (pending_ > 0 && pending_ < seconds_per_point_) {
        Point& point = points_.back();
        point.end = start + duration;
        // Rate times duration is summed so that a short interval weighs less in the mean: 100 for
        // 1 s and 40 for 0.5 s make 120 over 1.5 s, which is 80.
        point.weighted += rate * duration;
        point.low = std::min(point.low, rate);
        point.high = std::max(point.high, rate);
        ++pending_;
        return;
    }
    // Merging when the list is full makes a long run cost detail rather than memory. It has to
    // come before the push, because it replaces points_ and doubles how much the new point will
    // gather.
    if (points_.size() >= kMaxPoints)
        merge_pairs();
    points_.push_back({start, start + duration, rate * duration, rate, rate, 0});
    pending_ = 1;
}

// Adds to the latest point, so the add_rate call for the same stretch of time must come first.
// Losses told before there is a point are not recorded.
void RunPicture::add_lost_packets(uint64_t packets) {
    if (packets > 0 && !points_.empty())
        points_.back().lost += packets;
}

// Halves the points: each pair becomes one that spans both.
void RunPicture::merge_pairs() {
    std::vector<Point> merged;
    // With an odd count the last point has no partner and is carried over alone: 5 points become
    // 3.
    for (size_t i = 0; i < points_.size(); i += 2) {
        Point point = points_[i];
        if (i + 1 < points_.size()) {
            const Point& next = points_[i + 1];
            point.end = next.end;
            point.weighted += next.weighted;
            point.low = std::min(point.low, next.low);
            point.high = std::max(point.high, next.high);
            point.lost += next.lost;
        }
        merged.push_back(point);
    }
    points_ = std::move(merged);
    seconds_per_point_ *= 2;
    pending_ = seconds_per_point_; // the last point is whole: the next second starts one
}

void RunPicture::add_incident(double at, double duration, const std::string& label) {
    incidents_.push_back({at, duration, label});
}

// Until this is called latency_ stays unset and svg() leaves the latency chart out. `counted` is
// the phrase the chart's heading uses for what was timed.
void RunPicture::set_latency(const LatencyHistogram& latency, const std::string& counted) {
    latency_ = latency;
    latency_counted_ = counted;
}

void RunPicture::set_summary(const std::string& text) {
    summary_.clear();
    size_t from = 0;
    // The comparison includes the end, so whatever follows the last newline is a line even when
    // empty: "a\n" gives "a" and "". Without a newline, `end` is the text's size and the next
    // `from` ends the loop.
    while (from <= text.size()) {
        const size_t end = std::min(text.find('\n', from), text.size());
        summary_.push_back(text.substr(from, end - from));
        from = end + 1;
    }
}

// Where isochronous packets were lost: a magenta mark on the time axis under
// each point that lost any, with the count as its tooltip, and the run's count
// beside the incidents.
std::string RunPicture::loss_markers(double left, double width, double bottom,
                                     double run_end) const {
    std::string svg;
    uint64_t lost = 0;
    size_t marked = 0;
    for (const Point& point : points_) {
        if (point.lost == 0)
            continue;
        lost += point.lost;
        ++marked;
        // The mark stands at the middle of the point's span. `run_end` must be above zero, which
        // rate_chart ensures.
        const double x =
            left + width * std::clamp((point.start + point.end) / 2 / run_end, 0.0, 1.0);
        svg += format("<polygon class=\"loss\" points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f\" "
                      "fill=\"#cc00cc\"><title>%llu %s lost</title></polygon>\n",
                      x, bottom - 9, x - 4, bottom, x + 4, bottom,
                      static_cast<unsigned long long>(point.lost),
                      point.lost == 1 ? "packet" : "packets");
    }
    // Written even when nothing was lost, so that the reader can tell none from not counted. It
    // shares its baseline with the incidents text, hence the shift to the right.
    svg += text_at(left + 190, bottom + 32,
                   lost == 0 ? std::string("packets lost: none")
                             : format("packets lost: %llu, in %zu %s (magenta marks)",
                                      static_cast<unsigned long long>(lost), marked,
                                      marked == 1 ? "point" : "points"),
                   " font-size=\"11\" fill=\"#7a0177\"");
    return svg;
}

// The rate of every point as a line over the run's time, the lowest and
// highest second of merged points as a band around it, the run's mean as a
// dashed line, and the incidents as red spans across the chart.
std::string RunPicture::rate_chart(double top) const {
    const double left = kLeft;
    const double width = kWidth - kLeft - kRight;
    const double bottom = top + kChartHeight;
    // The time axis ends with the last point. The lower bound of a millisecond, or 1 s without
    // points, keeps the divisions by run_end valid.
    const double run_end = points_.empty() ? 1.0 : std::max(points_.back().end, 1e-3);
    double seconds = 0;
    double weighted = 0;
    double highest = 0;
    for (const Point& point : points_) {
        seconds += point.end - point.start;
        weighted += point.weighted;
        highest = std::max(highest, point.high);
    }
    // Divides by the time the points cover rather than by run_end, so a start later than zero does
    // not pull the mean down.
    const double mean = seconds > 0 ? weighted / seconds : 0;
    // Leaves a tenth of headroom before rounding: a highest rate of 40 gives 44, and so an axis to
    // 50. If every rate is zero the top is 1.
    const double axis_top = round_up(highest * 1.1);
    // Clamped so that an incident reaching past the last point stays inside the chart.
    const auto x_of = [&](double t) { return left + width * std::clamp(t / run_end, 0.0, 1.0); };
    const auto y_of = [&](double rate) { return bottom - kChartHeight * rate / axis_top; };

    std::string svg =
        text_at(left, top - 10,
                "rate of every second (" + rate_unit_ + ") over the run's " + time_label(run_end),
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
    // Aims at about eight steps: a 60 s run gives 7.5, rounded up to 10, with labels from 0 to 60.
    // The slack in the loop keeps the last label when the repeated additions land slightly over.
    const double step = round_up(run_end / 8);
    for (double t = 0; t <= run_end * (1 + 1e-9); t += step) {
        svg += text_at(x_of(t), bottom + 14, time_label(t),
                       " font-size=\"11\" text-anchor=\"middle\"");
    }
    if (!points_.empty()) {
        std::string band;
        std::string line;
        for (const Point& point : points_) {
            band += format("%.1f,%.1f ", x_of((point.start + point.end) / 2), y_of(point.high));
            // A point of no duration has no mean to compute, so its highest rate is used instead
            // of dividing by zero.
            const double rate =
                point.end > point.start ? point.weighted / (point.end - point.start) : point.high;
            line += format("%.1f,%.1f ", x_of((point.start + point.end) / 2), y_of(rate));
        }
        // The highs ran left to right; the lows are added right to left so that the outline closes
        // around the band instead of crossing itself.
        for (auto point = points_.rbegin(); point != points_.rend(); ++point)
            band += format("%.1f,%.1f ", x_of((point->start + point->end) / 2), y_of(point->low));
        // SVG paints in document order, so the band has to come before the rate line and the mean
        // to lie beneath them.
        svg += "<polygon points=\"" + band + "\" fill=\"#9ecae1\" stroke=\"none\"/>\n";
        svg += "<polyline points=\"" + line +
               "\" fill=\"none\" stroke=\"#08519c\" stroke-width=\"2\"/>\n";
        svg += format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e6550d\" "
                      "stroke-width=\"1.5\" stroke-dasharray=\"6,4\"/>\n",
                      left, y_of(mean), left + width, y_of(mean));
        svg += text_at(left + width - 4, y_of(mean) - 5,
                       format("mean %.2f %s", mean, rate_unit_.c_str()),
                       " font-size=\"12\" fill=\"#e6550d\" text-anchor=\"end\"");
    }
    // Incidents: where the run was interrupted by something outside it (the
    // board going away and coming back), a span on the time axis.
    for (const Incident& incident : incidents_) {
        const double x = x_of(incident.at);
        // At least 2 units wide, so that a very short incident in a long run can still be seen.
        const double span = std::max(2.0, x_of(incident.at + incident.duration) - x);
        svg += format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                      "fill=\"#de2d26\" fill-opacity=\"0.35\"/>\n",
                      x, top, span, kChartHeight);
        svg += text_at(x + 3, top + 14, incident.label, " font-size=\"11\" fill=\"#a50f15\"");
    }
    svg += text_at(left, bottom + 32,
                   incidents_.empty() ? std::string("incidents: none")
                                      : format("incidents: %zu (red spans)", incidents_.size()),
                   " font-size=\"11\"");
    if (isochronous_)
        svg += loss_markers(left, width, bottom, run_end);
    if (seconds_per_point_ > 1)
        svg += text_at(left + width, bottom + 32,
                       format("each point %zu seconds: their mean, and their lowest and highest "
                              "second as the band",
                              seconds_per_point_),
                       " font-size=\"11\" text-anchor=\"end\"");
    return svg;
}

// A bar for every quarter octave, so equal widths make a log time axis, with
// the median and the 99th percentile marked.
std::string RunPicture::latency_chart(double top) const {
    // Requires latency_ to be set, which svg() checks before calling.
    const std::vector<LatencyBin> bins = latency_->quarter_octaves();
    const double left = kLeft;
    const double width = kWidth - kLeft - kRight;
    const double bottom = top + kChartHeight;
    std::string svg =
        text_at(left, top - 10, "latency: " + latency_counted_ + " by time, log scale",
                " font-size=\"14\" font-weight=\"bold\"");
    svg += format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#f8f8f8\" "
                  "stroke=\"#888\"/>\n",
                  left, top, width, kChartHeight);
    if (bins.empty())
        return svg + text_at(left + 10, top + 20, "no latency measured", " font-size=\"12\"");
    uint64_t fullest = 0;
    for (const LatencyBin& bin : bins)
        fullest = std::max(fullest, bin.count);
    const double bar = width / static_cast<double>(bins.size());
    // Labels at least 70 pixels apart, so that they never run together.
    const auto label_every = static_cast<size_t>(std::ceil(70 / bar));
    for (size_t i = 0; i < bins.size(); ++i) {
        const double x = left + bar * static_cast<double>(i);
        const double height =
            kChartHeight * static_cast<double>(bins[i].count) / static_cast<double>(fullest);
        // A bin with any count gets a bar at least 1 high. One reading against a fullest bin of
        // 100000 would otherwise be 0.0022 high and not show.
        if (bins[i].count > 0)
            svg += format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                          "fill=\"#31a354\"/>\n",
                          x + 1, bottom - std::max(height, 1.0), std::max(bar - 2, 1.0),
                          std::max(height, 1.0));
        if (i % label_every == 0)
            svg += text_at(x, bottom + 14, time_label(bins[i].from),
                           " font-size=\"11\" text-anchor=\"middle\"");
    }
    svg += text_at(left - 6, top + 10, format("%llu", static_cast<unsigned long long>(fullest)),
                   " font-size=\"11\" text-anchor=\"end\"");
    svg += text_at(left - 6, bottom, "0", " font-size=\"11\" text-anchor=\"end\"");
    // Places a time on the log axis by finding its bin and interpolating linearly inside it: 110
    // µs in a third bin from 100 to 120 lands 2.5 bars from the left. The last bin takes anything
    // beyond it, clamped to its right edge.
    const auto x_of = [&](double seconds) {
        for (size_t i = 0; i < bins.size(); ++i) {
            if (seconds < bins[i].to || i + 1 == bins.size())
                return left +
                       bar * (static_cast<double>(i) +
                              std::clamp((seconds - bins[i].from) / (bins[i].to - bins[i].from),
                                         0.0, 1.0));
        }
        return left;
    };
    const std::pair<const char*, double> marks[] = {{"median", 0.5}, {"p99", 0.99}};
    int row = 0;
    for (const auto& [name, fraction] : marks) {
        const std::optional<double> value = latency_->quantile(fraction);
        // A quantile without a value simply has no mark.
        if (!value)
            continue;
        const double x = x_of(*value);
        svg += format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#756bb1\" "
                      "stroke-width=\"1.5\" stroke-dasharray=\"4,3\"/>\n",
                      x, top, x, bottom);
        // Each mark drawn puts its label 14 lower than the one before, so the two stay readable
        // when the median and p99 are close.
        svg += text_at(x + 4, top + 14 + 14 * row++, std::string(name) + " " + time_label(*value),
                       " font-size=\"11\" fill=\"#54278f\"");
    }
    return svg;
}

// The body is built first because the page's height is known only after the last summary line is
// placed.
std::string RunPicture::svg() const {
    double y = 28;
    std::string body = text_at(20, y, title_, " font-size=\"18\" font-weight=\"bold\"");
    y += 20;
    body += text_at(20, y, device_, " font-size=\"13\"");
    y += 18;
    body += format("<text x=\"20\" y=\"%.1f\" %s font-size=\"12\">", y, kMono) +
            xml_text(command_line_) + "</text>\n";
    y += 44;
    body += rate_chart(y);
    // The extra 70 holds the time labels and notes under the chart, and the heading that
    // latency_chart writes above its own top.
    y += kChartHeight + 70;
    if (latency_) {
        body += latency_chart(y);
        y += kChartHeight + 40;
    }
    // The summary's own first line heads it.
    y -= 14;
    for (const std::string& line : summary_) {
        y += kLineHeight;
        // xml:space keeps runs of spaces, so columns in the summary stay aligned in the monospaced
        // font.
        body += format("<text x=\"20\" y=\"%.1f\" %s font-size=\"12\" xml:space=\"preserve\">", y,
                       kMono) +
                xml_text(line) + "</text>\n";
    }
    const double height = y + 20;
    return format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                  "viewBox=\"0 0 %.0f %.0f\">\n"
                  "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                  kWidth, height, kWidth, height) +
           body + "</svg>\n";
}

// Returns nothing on success and a message otherwise. An existing file at `path` is emptied as
// soon as it is opened.
std::optional<std::string> RunPicture::write(const std::string& path) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file)
        file << svg();
    // Output is buffered, so an error such as a full disk may appear only on flushing; the check
    // below has to come after it.
    if (file)
        file.flush();
    if (!file)
        return "cannot write the picture to " + path + ": " + std::strerror(errno);
    return std::nullopt;
}

std::optional<std::string> RunPicture::write_file() {
    if (tried_)
        return std::nullopt;
    // Set before writing, so there is one attempt whatever its result. Later calls return nothing,
    // even if the first one reported a problem.
    tried_ = true;
    return write(file_);
}

} // namespace pipegauge
