// SPDX-License-Identifier: GPL-3.0-or-later
#include "bandwidth/shutdownguard.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace {

std::atomic<bool> ending{false};
bool armed = false;

// Never destroyed: a parked runner may outlive every static object.
std::shared_mutex& gate() {
    static auto* const instance = new std::shared_mutex;
    return *instance;
}

void mark_ending() {
    const std::unique_lock<std::shared_mutex> lock(gate());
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

QtSection::QtSection() {
    gate().lock_shared();
    if (ending.load()) {
        gate().unlock_shared();
        park_forever();
    }
}

QtSection::~QtSection() {
    gate().unlock_shared();
}

void park_forever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace bandwidth::shutdown_guard
