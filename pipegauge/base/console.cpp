// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/base/console.h"

#include "pipegauge/base/textescape.h"

#include <cstdio>
#include <string>

namespace pipegauge {

void Console::set_up() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

bool Console::out(const std::string& lines) {
    if (closed_)
        return false;
    if (held_errors_)
        return true;
    // Any failure to write counts as a closed output: with SIGPIPE ignored a
    // closed pipe shows up as EPIPE here, and there is no one to tell otherwise.
    if (std::fputs(lines.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF ||
        std::fflush(stdout) != 0) {
        closed_ = true;
        std::clearerr(stdout);
    }
    return !closed_;
}

void Console::error(const std::string& text) {
    if (held_errors_) {
        held_errors_->push_back(text);
        return;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "pipegauge: %s\n", printable_text(text).c_str());
}

std::string printable_text(const std::string& text) {
    return escaped(text, EscapeFor::Terminal);
}

} // namespace pipegauge
