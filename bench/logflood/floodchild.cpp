// SPDX-License-Identifier: GPL-3.0-or-later
// A tester that prints numbered lines ("line 1", "line 2", ...) in one of
// several shapes, chosen by LOGFLOOD_CASE:
//   flood     LOGFLOOD_LINES lines (default 1000000) as fast as it can
//   trickle   LOGFLOOD_LINES lines (default 15000) at once, then
//             LOGFLOOD_TRICKLE lines (default 6), LOGFLOOD_TRICKLE_MS apart
//             (default 1000)
//   hang      LOGFLOOD_LINES lines (default 10500) at once, then an error
//             line, then silence for LOGFLOOD_SILENCE_MS (default 5000)
//   controls  LOGFLOOD_LINES lines (default 12000) of 4096 bytes each, the
//             number and then control bytes
// Every shape first waits LOGFLOOD_START_MS (default 0), so that whoever
// times its lines can be listening first. Its arguments are ignored, so it can
// stand in for the bandwidth tester.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

long setting(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text ? std::atol(text) : fallback;
}

void pause_ms(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void numbered(long first, long last) {
    for (long i = first; i <= last; ++i)
        std::printf("line %ld\n", i);
}

} // namespace

int main() {
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    const char* shape_text = std::getenv("LOGFLOOD_CASE");
    const std::string shape = shape_text ? shape_text : "flood";
    pause_ms(setting("LOGFLOOD_START_MS", 0));

    if (shape == "trickle") {
        const long burst = setting("LOGFLOOD_LINES", 15000);
        numbered(1, burst);
        std::fflush(stdout);
        const long count = setting("LOGFLOOD_TRICKLE", 6);
        const long interval_ms = setting("LOGFLOOD_TRICKLE_MS", 1000);
        for (long i = 1; i <= count; ++i) {
            pause_ms(interval_ms);
            numbered(burst + i, burst + i);
            std::fflush(stdout);
        }
    } else if (shape == "hang") {
        const long burst = setting("LOGFLOOD_LINES", 10500);
        numbered(1, burst);
        std::printf("line %ld ERROR: endpoint 0x81 stalled\n", burst + 1);
        std::fflush(stdout);
        pause_ms(setting("LOGFLOOD_SILENCE_MS", 5000));
    } else if (shape == "controls") {
        const long lines = setting("LOGFLOOD_LINES", 12000);
        char line[4096];
        for (long i = 1; i <= lines; ++i) {
            const int prefix = std::snprintf(line, sizeof line, "line %ld ", i);
            std::memset(line + prefix, '\x01', sizeof line - std::size_t(prefix));
            std::fwrite(line, 1, sizeof line, stdout);
            std::fputc('\n', stdout);
        }
    } else {
        numbered(1, setting("LOGFLOOD_LINES", 1000000));
    }
    return 0;
}
