// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace pipegauge {

class SweepTable;

// The picture of a sweep (--sweep --report FILE.svg): the rate of every cell
// against its transfer size on a log axis, one curve per queue depth, the
// best queue ringed and the default one squared, and the table under it. In
// the look of a run's picture (RunPicture), as plain SVG text.
class SweepPicture {
public:
    // `title` names the mode and the endpoints, `device` the device and its
    // speed.
    SweepPicture(std::string command_line, std::string path, std::string title, std::string device)
        : command_line_(std::move(command_line)), path_(std::move(path)), title_(std::move(title)),
          device_(std::move(device)) {}

    // `ended`: how the sweep ended, in its own words ("every cell measured").
    std::string svg(const SweepTable& table, bool passed, const std::string& ended) const;
    // Writes the picture to its file; the reason when it could not.
    std::optional<std::string> write(const SweepTable& table, bool passed,
                                     const std::string& ended) const;

private:
    std::string chart(const SweepTable& table, double top) const;

    std::string command_line_;
    std::string path_;
    std::string title_;
    std::string device_;
};

} // namespace pipegauge
