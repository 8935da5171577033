// SPDX-License-Identifier: GPL-3.0-or-later
// Prints LOGFLOOD_LINES (default 1000000) numbered lines, "line 1" to
// "line N", as fast as it can; with LOGFLOOD_LONG_LINE=BYTES, one line of that
// many "x" before them. Its arguments are ignored, so it can stand in for the
// bandwidth tester.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
    const char* count_text = std::getenv("LOGFLOOD_LINES");
    const long count = count_text ? std::atol(count_text) : 1000000;
    const char* long_text = std::getenv("LOGFLOOD_LONG_LINE");
    long long long_line = long_text ? std::atoll(long_text) : 0;
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    if (long_line > 0) {
        static char xs[1 << 16];
        std::memset(xs, 'x', sizeof xs);
        for (; long_line > 0; long_line -= static_cast<long long>(sizeof xs))
            std::fwrite(xs, 1, static_cast<size_t>(std::min<long long>(long_line, sizeof xs)),
                        stdout);
        std::fputc('\n', stdout);
    }
    for (long i = 1; i <= count; ++i)
        std::printf("line %ld\n", i);
    return 0;
}
