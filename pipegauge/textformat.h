// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace pipegauge {

// printf into a string as long as the text needs: the one way every report
// line and picture of this program is formatted.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

} // namespace pipegauge
