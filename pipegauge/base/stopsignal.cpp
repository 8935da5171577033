// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/base/stopsignal.h"

#include <csignal>

namespace pipegauge {

namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) {
    stop_requested = 1;
}

} // namespace

void StopSignal::install() {
#ifdef _WIN32
    // No sigaction and no SIGPIPE here; Ctrl+C arrives as SIGINT.
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
#else
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: the first signal asks politely, the second one is fatal.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool StopSignal::requested() {
    return stop_requested != 0;
}

} // namespace pipegauge
