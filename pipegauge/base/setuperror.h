// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "pipegauge/base/exitcode.h"

#include <stdexcept>
#include <string>

namespace pipegauge {

// A failure before any data moves: one line for the user and the exit status
// that goes with it.
class SetupError : public std::runtime_error {
public:
    SetupError(ExitCode code, const std::string& message)
        : std::runtime_error(message), code_(code) {}

    ExitCode code() const { return code_; }

private:
    ExitCode code_;
};

} // namespace pipegauge
