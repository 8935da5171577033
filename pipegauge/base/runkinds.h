// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace pipegauge {

// Loop writes to an OUT endpoint and reads the same stream back from an IN
// endpoint at the same time. Check runs the catalogue of endpoint checks.
// Latency sends one transfer round the loop at a time and times each trip.
// List and Describe move no data: the attached devices, and one device's
// descriptors.
enum class Direction { Write, Read, Loop, Check, Latency, List, Describe };
// Random is a seeded pseudo-random stream: unlike a counter it shows stuck and
// swapped bits, and a lost block never lines up with the next one by chance.
enum class PatternKind { Counter, Mod63, Random };

} // namespace pipegauge
