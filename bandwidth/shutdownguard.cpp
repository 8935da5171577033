#include "bandwidth/shutdownguard.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<bool> ending{false};
bool armed = false;

void mark_ending() {
    ending.store(true);
}

} // namespace

namespace bandwidth::shutdown_guard {

void arm() {
    if (armed || !QCoreApplication::instance())
        return;
    armed = true;
    // Post routines run first thing in the application object's destructor.
    qAddPostRoutine(mark_ending);
}

bool application_is_ending() {
    return ending.load();
}

void park_forever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace bandwidth::shutdown_guard
