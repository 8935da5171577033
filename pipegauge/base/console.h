// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

namespace pipegauge {

// Standard output and standard error, one line at a time. Standard output is
// made line-buffered even on a pipe: the window shows each line as it comes only
// if it is sent as it is written.
class Console {
public:
    Console() = default;
    // A console for a run that is one of many (a sweep's cell): its lines to
    // standard output are dropped, its error lines kept in `errors` for the
    // caller to word.
    explicit Console(std::vector<std::string>* errors) : held_errors_(errors) {}

    // Call before anything is written.
    static void set_up();

    // Writes lines (text without the final line end) to standard output; false
    // once nobody reads it any more (EPIPE), after which nothing more is written.
    bool out(const std::string& lines);
    // "pipegauge: " and the text, on standard error, shown as printable_text()
    // shows it: error lines quote arguments, the environment and the device.
    void error(const std::string& text);

    bool output_closed() const { return closed_; }

private:
    bool closed_ = false;
    std::vector<std::string>* held_errors_ = nullptr;
};

// `text` with its control and format characters shown as escapes ("\x1b",
// "\x9b", "\u202e"; see escaped()), so that text from outside (an argument,
// a variable, a device) cannot move the cursor, recolour or clear the
// terminal, nor reorder the line it is shown in.
std::string printable_text(const std::string& text);

} // namespace pipegauge
