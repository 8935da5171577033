// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/report/svgtext.h"

#include "pipegauge/base/textescape.h"
#include "pipegauge/base/textformat.h"

#include <cmath>

namespace pipegauge {

namespace {

// `words` joined by spaces into lines of at most `width` characters (a word
// longer than that keeps a line to itself).
std::vector<std::string> joined(const std::vector<std::string>& words, size_t width) {
    std::vector<std::string> lines;
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// `text` cut at its spaces; with `shell` not at those inside single quotes,
// so that a quoted shell word stays whole.
std::vector<std::string> words_of(const std::string& text, bool shell) {
    std::vector<std::string> words(1);
    bool quoted = false;
    for (const char c : text) {
        if (c == ' ' && !quoted) {
            words.emplace_back();
            continue;
        }
        if (c == '\'' && shell)
            quoted = !quoted;
        words.back() += c;
    }
    return words;
}

} // namespace

double round_up(double value) {
    if (!(value > 0))
        return 1;
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (double step : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        if (step * power >= value * (1 - 1e-9))
            return step * power;
    }
    return 10 * power;
}

std::string text_at(double x, double y, const std::string& text, const char* extra) {
    return format("<text x=\"%.1f\" y=\"%.1f\" %s%s>", x, y, kSvgFont, extra) +
           escaped(text, EscapeFor::Xml) + "</text>\n";
}

std::vector<std::string> wrapped(const std::string& text, size_t width) {
    return joined(words_of(text, false), width);
}

std::vector<std::string> wrapped_command(const std::string& command_line, size_t width) {
    return joined(words_of(command_line, true), width);
}

std::string picture_heading(double& y, std::optional<bool> passed, const std::string& verdict,
                            const std::string& title, const std::string& device,
                            const std::string& command_line) {
    std::string body;
    if (passed) {
        // About 10 pixels a character at this size.
        for (const std::string& line : wrapped(verdict, 95)) {
            body += text_at(20, y, line,
                            *passed ? " font-size=\"16\" font-weight=\"bold\" fill=\"#006d2c\""
                                    : " font-size=\"16\" font-weight=\"bold\" fill=\"#a50f15\"");
            y += 20;
        }
        y += 6;
    }
    body += text_at(20, y, title, " font-size=\"18\" font-weight=\"bold\"");
    y += 20;
    body += text_at(20, y, device, " font-size=\"13\"");
    y += 18;
    // A long command line (a full path, a long file name) wraps at its
    // spaces rather than running off the picture.
    for (const std::string& line : wrapped_command(command_line, 128)) {
        body += format("<text x=\"20\" y=\"%.1f\" %s font-size=\"12\">", y, kSvgMono) +
                escaped(line, EscapeFor::Xml) + "</text>\n";
        y += kSvgLineHeight;
    }
    y += 28;
    return body;
}

} // namespace pipegauge
