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

} // namespace bandwidth::shutdown_guard
