// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/textformat.h"

#include <cstdarg>
#include <cstdio>

namespace pipegauge {

// Measured first, then written.
std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    // The measuring call consumes args, so the copy for writing must be taken first.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text;
    // Zero or a negative error result leaves the string empty.
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        // The extra byte is the string's own terminator.
        std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    }
    va_end(again);
    return text;
}

} // namespace pipegauge
