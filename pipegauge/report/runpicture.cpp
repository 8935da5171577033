// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/report/runpicture.h"

#include "pipegauge/base/exitcode.h"
#include "pipegauge/base/textescape.h"
#include "pipegauge/base/textformat.h"
#include "pipegauge/report/report.h"
#include "pipegauge/report/svgtext.h"
#include "usb/hextext.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <utility>

namespace pipegauge {

namespace {

constexpr double kWidth = 1000;
constexpr double kLeft = 90; // room for the rate axis's labels
constexpr double kRight = 30;
constexpr double kChartHeight = 220;
constexpr double kLineHeight = kSvgLineHeight;
constexpr const char* kMono = kSvgMono;

// A time in the unit that suits it: "640 µs", "1.25 ms", "2 s".
std::string time_label(double seconds) {
    if (seconds <= 0)
        return "0";
    if (seconds < 1e-3)
        return format("%g \xc2\xb5s", std::round(seconds * 1e7) / 10);
    if (seconds < 1)
        return format("%g ms", std::round(seconds * 1e5) / 100);
    return format("%g s", std::round(seconds * 100) / 100);
}

} // namespace

std::string xml_text(const std::string& text) {
    return escaped(text, EscapeFor::Xml);
}

std::string shell_words(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty())
            line += ' ';
        const bool plain =
            !word.empty() && word.find_first_of(" \t\n'\"\\$`*?[]{}()<>|&;#~") == std::string::npos;
        if (plain) {
            line += word;
            continue;
        }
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
    const char* modes[] = {"write", "read", "loop", "check", "latency"};
    const bool two_way = run.direction == Direction::Loop || run.direction == Direction::Latency;
    title_ = std::string("pipegauge ") + modes[static_cast<int>(run.direction)] + ": endpoint " +
             usb::endpoint_name(run.endpoint) +
             (two_way ? " to " + usb::endpoint_name(run.in_endpoint) : "") + ", " +
             run.transfer_type;
    device_ = "device " + device_text(run.vendor_id, run.product_id, run.bus, run.address) + ", " +
              speed_text(run.speed);
    isochronous_ = run.transfer_type == "isochronous";
}

void RunPicture::add_rate(double start, double duration, double rate) {
    if (pending_ > 0 && pending_ < seconds_per_point_) {
        Point& point = points_.back();
        point.end = start + duration;
        point.weighted += rate * duration;
        point.low = std::min(point.low, rate);
        point.high = std::max(point.high, rate);
        ++pending_;
        return;
    }
    if (points_.size() >= kMaxPoints)
        merge_pairs();
    points_.push_back({start, start + duration, rate * duration, rate, rate, 0});
    pending_ = 1;
}

void RunPicture::add_lost_packets(uint64_t packets) {
    if (packets > 0 && !points_.empty())
        points_.back().lost += packets;
}

// Halves the points: each pair becomes one that spans both.
void RunPicture::merge_pairs() {
    std::vector<Point> merged;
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

void RunPicture::add_failed_transfers(double start, double duration, uint64_t count) {
    failed_.push_back({start, start + duration, count});
}

void RunPicture::set_latency(const LatencyHistogram& latency, const std::string& counted) {
    latency_ = latency;
    latency_counted_ = counted;
}

void RunPicture::set_summary(const std::string& text) {
    summary_.clear();
    size_t from = 0;
    while (from <= text.size()) {
        const size_t end = std::min(text.find('\n', from), text.size());
        summary_.push_back(text.substr(from, end - from));
        from = end + 1;
    }
}

namespace {

// The words after a summary line's label ("  ended:     ..."), or nothing.
std::string summary_words(const std::vector<std::string>& summary, const std::string& label) {
    for (const std::string& line : summary) {
        const size_t at = line.find_first_not_of(' ');
        if (at != std::string::npos && line.compare(at, label.size(), label) == 0)
            return line.substr(line.find_first_not_of(' ', at + label.size()));
    }
    return {};
}

} // namespace

void RunPicture::conclude(int exit_status, bool cut_short) {
    // A run that outlived a reset did what it was asked; its incidents are
    // on the time axis and in its end's words.
    passed_ = exit_status == ExitOk || exit_status == ExitReconnected;
    cut_short_ = cut_short && !*passed_;
    std::string words = summary_words(summary_, "ended:");
    if (words.empty())
        words = format("exit status %d", exit_status);
    if (!*passed_) {
        // What else went wrong, where the end itself does not say it.
        const std::string verify = summary_words(summary_, "verify:");
        // "FAILED, 4096 bytes ...; the rest": its first clause, unless the
        // end already says it.
        if (verify.rfind("FAILED", 0) == 0) {
            std::string what = verify.substr(verify.find_first_not_of(", ", 6));
            what = what.substr(0, what.find(';'));
            // "at stream offset N (random pattern, seed S)" is said by a
            // mismatch's own end, without the pattern.
            if (words.find(what.substr(0, what.find(" ("))) == std::string::npos)
                words += "; verify FAILED: " + what;
        }
        const std::string errors = summary_words(summary_, "errors:");
        if (!errors.empty() && errors[0] != '0' && words.find("transfer") == std::string::npos)
            words += "; errors: " + errors;
    }
    verdict_ = std::string(*passed_ ? "passed: " : "FAILED: ") + words;
}

// Where isochronous packets were lost: a magenta mark on the time axis under
// each point that lost any, with the count as its tooltip, and the run's count
// beside the incidents.
std::string RunPicture::loss_markers(double left, double width, double bottom, double run_end,
                                     double legend_x, double legend_y) const {
    std::string svg;
    uint64_t lost = 0;
    size_t marked = 0;
    for (const Point& point : points_) {
        if (point.lost == 0)
            continue;
        lost += point.lost;
        ++marked;
        const double x =
            left + width * std::clamp((point.start + point.end) / 2 / run_end, 0.0, 1.0);
        svg += format("<polygon class=\"loss\" points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f\" "
                      "fill=\"#cc00cc\"><title>%llu %s lost</title></polygon>\n",
                      x, bottom - 9, x - 4, bottom, x + 4, bottom,
                      static_cast<unsigned long long>(point.lost),
                      point.lost == 1 ? "packet" : "packets");
    }
    svg += text_at(legend_x, legend_y,
                   lost == 0 ? std::string("packets lost: none")
                             : format("packets lost: %llu, in %zu %s (magenta marks)",
                                      static_cast<unsigned long long>(lost), marked,
                                      marked == 1 ? "point" : "points"),
                   " font-size=\"11\" fill=\"#7a0177\"");
    return svg;
}

// What happened at the run's end, where it stopped: a black line across the
// chart at the moment a failure cut the run short, labelled inside the chart
// above the failed transfers' labels; and a gold mark at the foot for the
// bytes that never came back, with their count as its tooltip.
std::string RunPicture::end_marks(double x, double stopped_at, double right, double top) const {
    const double bottom = top + kChartHeight;
    std::string svg;
    if (cut_short_) {
        svg += format("<line class=\"failure\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
                      "stroke=\"#000\" stroke-width=\"2\"/>\n",
                      x, top, x, bottom);
        // Left of the line where the chart's edge is nearer than the label is
        // long; on the chart's own grey, so that the rate line does not strike
        // it through.
        const std::string label = "FAILED at " + time_label(stopped_at);
        const bool fits = x + 5 + 7.0 * static_cast<double>(label.size()) <= right;
        svg += text_at(fits ? x + 5 : x - 5, bottom - 30, label,
                       fits ? " font-size=\"11\" font-weight=\"bold\" stroke=\"#f8f8f8\" "
                              "stroke-width=\"3\" paint-order=\"stroke\""
                            : " font-size=\"11\" font-weight=\"bold\" stroke=\"#f8f8f8\" "
                              "stroke-width=\"3\" paint-order=\"stroke\" text-anchor=\"end\"");
    }
    if (lost_bytes_ > 0)
        svg += format("<polygon class=\"lost\" points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f\" "
                      "fill=\"#d4a000\"><title>%llu bytes never came back</title></polygon>\n",
                      x, bottom - 12, x - 6, bottom, x + 6, bottom,
                      static_cast<unsigned long long>(lost_bytes_));
    return svg;
}

// The rate of every point as a line over the run's time, the lowest and
// highest second of merged points as a band around it, the run's mean as a
// dashed line, and the incidents as red spans across the chart.
std::string RunPicture::rate_chart(double top) const {
    const double left = kLeft;
    const double width = kWidth - kLeft - kRight;
    const double bottom = top + kChartHeight;
    const double run_end = points_.empty() ? 1.0 : std::max(points_.back().end, 1e-3);
    double seconds = 0;
    double weighted = 0;
    double highest = 0;
    for (const Point& point : points_) {
        seconds += point.end - point.start;
        weighted += point.weighted;
        highest = std::max(highest, point.high);
    }
    const double mean = seconds > 0 ? weighted / seconds : 0;
    const double axis_top = round_up(highest * 1.1);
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
            const double rate =
                point.end > point.start ? point.weighted / (point.end - point.start) : point.high;
            line += format("%.1f,%.1f ", x_of((point.start + point.end) / 2), y_of(rate));
        }
        for (auto point = points_.rbegin(); point != points_.rend(); ++point)
            band += format("%.1f,%.1f ", x_of((point->start + point->end) / 2), y_of(point->low));
        if (points_.size() == 1) {
            // A run shorter than its first second: its one point is drawn
            // across the time it covers, where a line of one point shows
            // nothing.
            const Point& only = points_.front();
            line = format("%.1f,%.1f %.1f,%.1f", x_of(only.start), y_of(mean), x_of(only.end),
                          y_of(mean));
        }
        svg += "<polygon points=\"" + band + "\" fill=\"#9ecae1\" stroke=\"none\"/>\n";
        svg += "<polyline points=\"" + line +
               "\" fill=\"none\" stroke=\"#08519c\" stroke-width=\"2\"/>\n";
        svg += format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e6550d\" "
                      "stroke-width=\"1.5\" stroke-dasharray=\"6,4\"/>\n",
                      left, y_of(mean), left + width, y_of(mean));
        // Above the chart, where the rate line cannot run through it.
        svg += text_at(left + width, top - 10,
                       format("dashed: mean %.2f %s", mean, rate_unit_.c_str()),
                       " font-size=\"12\" fill=\"#e6550d\" text-anchor=\"end\"");
    }
    // Incidents: where the run was interrupted by something outside it (the
    // board going away and coming back), a span on the time axis.
    for (const Incident& incident : incidents_) {
        const double x = x_of(incident.at);
        const double span = std::max(2.0, x_of(incident.at + incident.duration) - x);
        svg += format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                      "fill=\"#de2d26\" fill-opacity=\"0.35\"/>\n",
                      x, top, span, kChartHeight);
        // Wrapped to the room between the span and the chart's right edge
        // (about 6 pixels a character), at least 20 characters wide.
        const auto room = static_cast<size_t>(std::max(20.0, (left + width - x - 6) / 6.2));
        double line_y = top + 14;
        for (const std::string& line : wrapped(incident.label, room)) {
            const double line_x = std::min(x + 3, left + width - 6.2 * double(room) - 3);
            svg += text_at(std::max(left + 3, line_x), line_y, line,
                           " font-size=\"11\" fill=\"#a50f15\"");
            line_y += 13;
        }
    }
    // Failed transfers: a dark red bar at the foot of the chart over each
    // second that had them, and their count above it; marks closer than a
    // label's width share one label.
    uint64_t failed_total = 0;
    double label_end = -1e9;
    double pending_x = 0;
    uint64_t pending_count = 0;
    const auto flush_label = [&] {
        if (pending_count > 0)
            svg += text_at(pending_x, bottom - 14,
                           format("%llu failed", static_cast<unsigned long long>(pending_count)),
                           " font-size=\"11\" fill=\"#67000d\"");
        pending_count = 0;
    };
    for (const Failed& failed : failed_) {
        const double x = x_of(failed.start);
        const double span = std::max(3.0, x_of(failed.end) - x);
        svg +=
            format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"8\" fill=\"#67000d\"/>\n",
                   x, bottom - 8, span);
        failed_total += failed.count;
        if (x > label_end) {
            flush_label();
            pending_x = std::min(x + 2, left + width - 70);
            label_end = pending_x + 70;
        }
        pending_count += failed.count;
    }
    flush_label();
    // Where the run stopped: the end of its last point.
    const double stopped_at = points_.empty() ? 0.0 : points_.back().end;
    svg += end_marks(x_of(stopped_at), stopped_at, left + width, top);
    // "none" only where the run also passed: a failure is an incident too,
    // named in the picture's top line.
    std::string incidents = incidents_.empty()
                                ? std::string("incidents: none")
                                : format("incidents: %zu (red spans)", incidents_.size());
    if (passed_ && !*passed_)
        incidents = (incidents_.empty() ? std::string("no disconnects") : incidents) +
                    (cut_short_ ? "; the run FAILED at " + time_label(stopped_at) + " (black line)"
                                : std::string("; the run FAILED (top line)"));
    if (failed_total > 0)
        incidents += format("; failed transfers: %llu (dark red at the foot)",
                            static_cast<unsigned long long>(failed_total));
    if (lost_bytes_ > 0)
        incidents += format("; %llu bytes never came back (gold mark at the end)",
                            static_cast<unsigned long long>(lost_bytes_));
    svg += text_at(left, bottom + 32, incidents, " font-size=\"11\"");
    // Beside the incidents, or under them where their line is long (about 6.5
    // pixels a character): the lost packets' count at the left, the note on
    // merged points at the right.
    const bool long_incidents = incidents.size() > 28;
    if (isochronous_)
        svg += loss_markers(left, width, bottom, run_end, long_incidents ? left : left + 190,
                            long_incidents ? bottom + 46 : bottom + 32);
    if (seconds_per_point_ > 1)
        svg += text_at(left + width, incidents.size() > 55 ? bottom + 46 : bottom + 32,
                       format("each point %zu seconds: their mean, and their lowest and highest "
                              "second as the band",
                              seconds_per_point_),
                       " font-size=\"11\" text-anchor=\"end\"");
    return svg;
}

// A bar for every quarter octave, so equal widths make a log time axis, with
// the median and the 99th percentile marked.
std::string RunPicture::latency_chart(double top) const {
    const std::vector<LatencyBin> bins = latency_->quarter_octaves();
    const double left = kLeft;
    const double width = kWidth - kLeft - kRight;
    const double bottom = top + kChartHeight;
    std::string svg = text_at(left, top - 10,
                              "latency: " + latency_counted_ + " by time, both axes on a log scale",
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
    // The count axis is logarithmic, so that the tail the histogram is for
    // shows beside the peak; the top band is kept for the marks' labels.
    constexpr double kLabelBand = 34;
    const double bars_height = kChartHeight - kLabelBand;
    // A bin of one still shows: it stands 4 pixels high, at the axis's 1.
    constexpr double kOne = 4;
    const double log_top = std::max(std::log10(static_cast<double>(fullest)), 1.0);
    const auto height_of = [&](uint64_t count) {
        return count == 0
                   ? 0.0
                   : kOne + (bars_height - kOne) * std::log10(static_cast<double>(count)) / log_top;
    };
    // Labels at least 70 pixels apart, so that they never run together.
    const auto label_every = static_cast<size_t>(std::ceil(70 / bar));
    for (size_t i = 0; i < bins.size(); ++i) {
        const double x = left + bar * static_cast<double>(i);
        const double height = height_of(bins[i].count);
        if (bins[i].count > 0)
            svg += format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                          "fill=\"#31a354\"/>\n",
                          x + 1, bottom - std::max(height, 1.0), std::max(bar - 2, 1.0),
                          std::max(height, 1.0));
        if (i % label_every == 0)
            svg += text_at(x, bottom + 14, time_label(bins[i].from),
                           " font-size=\"11\" text-anchor=\"middle\"");
    }
    for (uint64_t count = 1; count <= fullest; count *= 10) {
        const double y = bottom - height_of(count);
        svg += format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n",
                      left, y, left + width, y);
        svg += text_at(left - 6, y + 4, format("%llu", static_cast<unsigned long long>(count)),
                       " font-size=\"11\" text-anchor=\"end\"");
        if (count > UINT64_MAX / 10)
            break;
    }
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
        if (!value)
            continue;
        const double x = x_of(*value);
        svg += format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#756bb1\" "
                      "stroke-width=\"1.5\" stroke-dasharray=\"4,3\"/>\n",
                      x, top, x, bottom);
        // Right of its line, or left of it where the chart's edge is nearer
        // than the label is long (about 7 pixels a character).
        const std::string label = std::string(name) + " " + time_label(*value);
        const bool fits = x + 4 + 7.0 * static_cast<double>(label.size()) <= left + width;
        svg += text_at(fits ? x + 4 : x - 4, top + 14 + 14 * row++, label,
                       fits ? " font-size=\"11\" fill=\"#54278f\""
                            : " font-size=\"11\" fill=\"#54278f\" text-anchor=\"end\"");
    }
    return svg;
}

std::string RunPicture::svg() const {
    double y = 28;
    std::string body = picture_heading(y, passed_, verdict_, title_, device_, command_line_);
    body += rate_chart(y);
    y += kChartHeight + 70;
    if (latency_) {
        body += latency_chart(y);
        y += kChartHeight + 40;
    }
    // The summary's own first line heads it.
    y -= 14;
    // A long line (an incident's, a failure's) wraps under its own words,
    // past the label's column: the picture holds about 130 characters.
    constexpr size_t kSummaryColumns = 128;
    constexpr size_t kLabelColumns = 13; // "  ended:     "
    for (const std::string& whole : summary_) {
        std::vector<std::string> lines{whole};
        if (whole.size() > kSummaryColumns && whole.size() > kLabelColumns) {
            lines = wrapped(whole.substr(kLabelColumns), kSummaryColumns - kLabelColumns);
            for (size_t i = 0; i < lines.size(); ++i)
                lines[i] =
                    (i == 0 ? whole.substr(0, kLabelColumns) : std::string(kLabelColumns, ' ')) +
                    lines[i];
        }
        for (const std::string& line : lines) {
            y += kLineHeight;
            body += format("<text x=\"20\" y=\"%.1f\" %s font-size=\"12\" xml:space=\"preserve\">",
                           y, kMono) +
                    xml_text(line) + "</text>\n";
        }
    }
    const double height = y + 20;
    return format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                  "viewBox=\"0 0 %.0f %.0f\">\n"
                  "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                  kWidth, height, kWidth, height) +
           body + "</svg>\n";
}

std::optional<std::string> RunPicture::write(const std::string& path) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file)
        file << svg();
    if (file)
        file.flush();
    if (!file)
        return "cannot write the picture to " + path + ": " + std::strerror(errno);
    return std::nullopt;
}

std::optional<std::string> RunPicture::write_file() {
    if (tried_)
        return std::nullopt;
    tried_ = true;
    return write(file_);
}

} // namespace pipegauge
