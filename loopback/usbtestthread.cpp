// SPDX-License-Identifier: GPL-3.0-or-later
#include "loopback/usbtestthread.h"

#include "loopback/patternschedule.h"
#include "usb/hextext.h"

#include <QRandomGenerator>

USBTestThread::USBTestThread(std::shared_ptr<usb::UsbEndpoint> endpoint_out_,
                             std::shared_ptr<usb::UsbEndpoint> endpoint_in_, int max_tests_,
                             QString test_mode_, std::optional<uint8_t> fixed_value_)
    : QThread(nullptr), endpoint_out(std::move(endpoint_out_)),
      endpoint_in(std::move(endpoint_in_)), max_tests(max_tests_), test_mode(std::move(test_mode_)),
      fixed_value(fixed_value_) {}

void USBTestThread::stop() {
    running = false;
}

std::vector<uint8_t> USBTestThread::block_for(int index) const {
    if (auto fill = loopback::pattern_schedule::fill_byte(index, max_tests))
        return std::vector<uint8_t>(kBlockLength, *fill);
    std::vector<uint8_t> block(kBlockLength);
    // The system generator is seeded by the operating system: no fixed seed.
    QRandomGenerator* random = QRandomGenerator::global();
    for (auto& value : block)
        value = static_cast<uint8_t>(random->bounded(256));
    return block;
}

// What an earlier run left behind (an echo that came after its read timed out,
// or the data of a bandwidth write that nobody read back) would be compared with
// this run's first blocks and reported as the device's fault. An endpoint that
// is halted already (the device stalled it, or another program left it so) has
// its halt cleared, and draining goes on; any other failure, opening and
// claiming too, is left for the first test to meet and report. A stop (the
// window closing) ends the drain after the read in progress.
usb::StaleInput USBTestThread::discard_stale_input() {
    try {
        return endpoint_in->discard_stale_input(kDrainReadLength, [this] { return !running; });
    } catch (const std::exception&) {
        return {};
    }
}

void USBTestThread::run() {
    int successful_tests = 0;
    const bool random_mode = test_mode == QLatin1String("random");
    std::vector<uint8_t> fixed_block;
    if (!random_mode)
        fixed_block.assign(kBlockLength, fixed_value.value_or(0));
    const int total_tests = max_tests;

    if (running) {
        const usb::StaleInput drain = discard_stale_input();
        const QString endpoint =
            QString::fromStdString(usb::hex_digits(endpoint_in->bEndpointAddress(), 2));
        if (drain.halted) {
            emit log_signal(QStringLiteral("EP %1 IN was halted by the device; the halt was "
                                           "cleared before the first test.")
                                .arg(endpoint));
        }
        if (drain.discarded > 0) {
            emit log_signal(
                QStringLiteral("Discarded %1 stale bytes from EP %2 IN before the first test.")
                    .arg(drain.discarded)
                    .arg(endpoint));
        }
    }

    for (int i = 0; i < total_tests; ++i) {
        if (!running)
            break;
        const int test_number = i + 1;
        try {
            const std::vector<uint8_t> block = random_mode ? block_for(i) : fixed_block;
            endpoint_out->write(block);
            QThread::msleep(kPauseMs);
            const std::vector<uint8_t> received = endpoint_in->read(block.size(), kReadTimeoutMs);
            if (received != block) {
                emit_mismatch_dump(test_number, block, received);
                break;
            }
            ++successful_tests;
            emit progress_signal(successful_tests);
        } catch (const std::exception& error) {
            emit log_signal(QStringLiteral("Test %1: USB Error - %2")
                                .arg(test_number)
                                .arg(QString::fromLocal8Bit(error.what())));
            break;
        }
    }
    // Hold the interface only while testing: a bandwidth test started afterwards
    // runs in another program and must be able to claim it.
    endpoint_out->release();
    endpoint_in->release();
    emit log_signal(
        QStringLiteral("Test completed: %1/%2 successful.").arg(successful_tests).arg(total_tests));
}

void USBTestThread::emit_mismatch_dump(int test_number, const std::vector<uint8_t>& written,
                                       const std::vector<uint8_t>& read) {
    emit log_signal(QStringLiteral("Test %1: Mismatch in read/write data.").arg(test_number));
    emit log_signal(QStringLiteral("write data:"));
    for (uint8_t value : written)
        emit log_signal(QString::number(value));
    emit log_signal(QStringLiteral("\n read data:"));
    for (uint8_t value : read)
        emit log_signal(QString::number(value));
    // Where a read leaves what it had no room for to the next one, a block the
    // device sent long shows up as a mismatch of the block after it.
    if (usb::keeps_read_surplus(stack))
        emit log_signal(QStringLiteral(
            "Note: WinUSB keeps bytes that a read had no room for and gives them to the next "
            "read, so this read may begin with the end of an earlier block."));
}
