// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/console.h"

#include <cstdio>
#include <string>

namespace pipegauge {

void Console::set_up() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

bool Console::out(const std::string& lines) {
    if (closed_)
        return false;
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
    std::fflush(stdout);
    std::fprintf(stderr, "pipegauge: %s\n", printable_text(text).c_str());
}

std::string printable_text(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    char escape[8];
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        if (byte < 0x20 || byte == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
        } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
            // U+0080-U+009F: a terminal takes U+009B as the start of a command.
            std::snprintf(escape, sizeof escape, "\\u%04x", next);
            shown += escape;
            ++i;
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

} // namespace pipegauge
