// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "usb/usbendpoint.h"
#include "usb/usbstack.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Writes test blocks to an OUT endpoint, reads them back from an IN endpoint and
// compares, on its own thread. Reports only through its signals; stop() takes
// effect before the next test begins.
class USBTestThread : public QThread {
    Q_OBJECT

public:
    static constexpr size_t kBlockLength = 512;
    static constexpr unsigned long kPauseMs = 100;
    static constexpr unsigned kReadTimeoutMs = 1000;
    // Emptying the IN endpoint before a run: reads of this size, whole packets
    // at every speed.
    static constexpr unsigned kDrainReadLength = 16384;

    USBTestThread(std::shared_ptr<usb::UsbEndpoint> endpoint_out,
                  std::shared_ptr<usb::UsbEndpoint> endpoint_in, int max_tests,
                  QString test_mode = QStringLiteral("random"),
                  std::optional<uint8_t> fixed_value = std::nullopt);

    void stop();
    // The stack whose reads the mismatch dump explains: the one this program
    // runs on unless told otherwise. Set before start().
    void explain_reads_of(usb::UsbStack reads) { stack = reads; }

signals:
    void progress_signal(int successful_tests);
    void log_signal(const QString& message);

protected:
    void run() override;

private:
    std::vector<uint8_t> block_for(int index) const;
    usb::StaleInput discard_stale_input();
    void emit_mismatch_dump(int test_number, const std::vector<uint8_t>& written,
                            const std::vector<uint8_t>& read);

    const std::shared_ptr<usb::UsbEndpoint> endpoint_out;
    const std::shared_ptr<usb::UsbEndpoint> endpoint_in;
    const int max_tests;
    std::atomic_bool running{true};
    const QString test_mode;
    const std::optional<uint8_t> fixed_value;
    usb::UsbStack stack = usb::running_stack();
};
