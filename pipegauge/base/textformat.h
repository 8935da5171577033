// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>

namespace pipegauge {

// printf into a string as long as the text needs: the one way every report
// line and picture of this program is formatted.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// A device's IDs as lsusb prints them: "04b4:00f0".
std::string ids_text(uint16_t vendor_id, uint16_t product_id);

// A device as every line and picture names it: "04b4:00f0 (bus 1, address 2)".
std::string device_text(uint16_t vendor_id, uint16_t product_id, unsigned bus, unsigned address);

// A byte that is not the one it should be, as every mismatch line says it:
// "0x41, expected 0x42".
std::string byte_and_expected(unsigned received, unsigned expected);

// Where a stream that came back first differs from what went out:
// "stream offset 517: received 0x41, expected 0x42".
std::string stream_mismatch(uint64_t offset, unsigned received, unsigned expected);

// A byte that came back when nothing more was expected: "stream offset 517:
// received 0x41, but " + `what_came_back` + " had already come back".
std::string stream_surplus(uint64_t offset, unsigned received, const std::string& what_came_back);

} // namespace pipegauge
