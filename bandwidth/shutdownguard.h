// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Runners are never waited for when the program ends, so one may still be
// blocked on its child's output while the application object and Qt's global
// data are destroyed. Should its child write just then, the runner must not
// decode or emit into half-destroyed state: it asks application_is_ending()
// after every wake-up and parks instead, until the process exit ends it.
namespace bandwidth::shutdown_guard {

// Registers the flag's setter with the application object (once; call on the
// thread that owns the application object, while it exists).
void arm();

// True once the application object has begun its destruction.
bool application_is_ending();

// Blocks the calling thread for good, touching nothing.
[[noreturn]] void park_forever();

// Held by a runner while it touches Qt's shared state (decodes, emits, posts
// events): the application object's destruction waits at its start until no
// runner holds one, and a runner that would take one once that destruction has
// begun parks for good instead. Checking application_is_ending() and then
// touching Qt would leave a gap in which the destruction could begin. Hold it
// briefly, and never while waiting for the application's thread.
class QtSection {
public:
    QtSection();
    ~QtSection();
    QtSection(const QtSection&) = delete;
    QtSection& operator=(const QtSection&) = delete;
};

} // namespace bandwidth::shutdown_guard
