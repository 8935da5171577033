// SPDX-License-Identifier: GPL-3.0-or-later
// Prints LOGFLOOD_LINES (default 1000000) numbered lines, "line 1" to
// "line N", as fast as it can. Its arguments are ignored, so it can stand in
// for the bandwidth tester.
#include <cstdio>
#include <cstdlib>

int main() {
    const char* count_text = std::getenv("LOGFLOOD_LINES");
    const long count = count_text ? std::atol(count_text) : 1000000;
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    for (long i = 1; i <= count; ++i)
        std::printf("line %ld\n", i);
    return 0;
}
