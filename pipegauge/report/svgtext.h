// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <vector>

// What every picture pipegauge draws writes the same way: its fonts, its text
// elements, lines wrapped to the picture's width, and the heading of verdict,
// title, device and command line.
namespace pipegauge {

inline constexpr double kSvgLineHeight = 16;
inline constexpr const char* kSvgFont = "font-family=\"DejaVu Sans, Arial, sans-serif\"";
inline constexpr const char* kSvgMono = "font-family=\"DejaVu Sans Mono, Consolas, monospace\"";

// A round number at or above `value`, for the top of an axis: 1, 2, 2.5 or 5
// times a power of ten.
double round_up(double value);

// One <text> at (x, y) in the picture's font; `extra` adds attributes.
std::string text_at(double x, double y, const std::string& text, const char* extra = "");

// Prose cut at its spaces into lines of at most `width` characters (a longer
// word keeps a line to itself); an apostrophe ("the run's 2 s") quotes nothing.
std::vector<std::string> wrapped(const std::string& text, size_t width);
// A command line cut the same way, but not inside a single-quoted shell word.
std::vector<std::string> wrapped_command(const std::string& command_line, size_t width);

// The top of a picture: the verdict in green or red when there is one, the
// title, the device and the command line, from `y` down; `y` ends where what
// follows begins.
std::string picture_heading(double& y, std::optional<bool> passed, const std::string& verdict,
                            const std::string& title, const std::string& device,
                            const std::string& command_line);

} // namespace pipegauge
