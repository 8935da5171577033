// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The benchmarks against the emulator restart themselves with umockdev's
// preload library, so that they run by hand with no environment to set.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace benchsupport {

// Returns when the preload library is in place; otherwise restarts the
// program with it (and a short TMPDIR, as the umockdev socket path must stay
// short), or ends it when that fails.
inline void ensure_preload(char** argv) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "libumockdev-preload"))
        return;
    std::string value = "libumockdev-preload.so.0";
    if (preload && *preload)
        value += std::string(":") + preload;
    setenv("LD_PRELOAD", value.c_str(), 1);
    setenv("TMPDIR", "/tmp", 1);
    execv("/proc/self/exe", argv);
    std::perror("cannot restart with the preload library");
    std::exit(1);
}

} // namespace benchsupport
