// SPDX-License-Identifier: GPL-3.0-or-later
// Consistency-test benchmark against the emulated loopback device. Prints:
// - the wall time of each of 50 tests, as the overhead above the 100 ms pause
//   (median and worst), which is what the tool and the emulation add;
// - the round trip of one bare 512-byte write + read through the same USB layer,
//   to tell the emulation's share from the tool's;
// - the time from a mismatch to the last of its 1027 dump messages in the log view.
// Run it with the umockdev preload library (see bench/README.md).
#include "app/usbtestapp.h"
#include "loopback/usbtestthread.h"
#include "tests/emulated/emulatedusb.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const int tests = 50;

    const auto device = EmulatedUsb::replace_devices({EmulatedUsb::loopback()}).front();
    USBTestApp window;
    window.max_tests_spinbox->setValue(tests);

    // Per-test wall time, stamped on the worker thread as each progress value
    // is emitted, so the GUI event loop's own scheduling does not blur it.
    std::vector<double> stamps;
    QElapsedTimer clock;
    clock.start();
    window.test_random_button->click();
    QObject::connect(
        window.test_thread.get(), &USBTestThread::progress_signal, window.test_thread.get(),
        [&](int) { stamps.push_back(double(clock.nsecsElapsed()) / 1e6); }, Qt::DirectConnection);
    while (!window.test_thread->isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::vector<double> overhead;
    double previous = 0;
    for (double stamp : stamps) {
        overhead.push_back(stamp - previous - double(USBTestThread::kPauseMs));
        previous = stamp;
    }
    // The first test also carries opening and claiming the device.
    const double first = overhead.front();
    overhead.erase(overhead.begin());

    window.select_endpoints();
    std::vector<double> bare;
    const std::vector<uint8_t> block(512, 0xA5);
    for (int i = 0; i < tests; ++i) {
        QElapsedTimer t;
        t.start();
        window.endpoint_out->write(block);
        window.endpoint_in->read(512, 1000);
        bare.push_back(double(t.nsecsElapsed()) / 1e6);
    }

    // Mismatch dump: corrupt the first echo and time until the summary line,
    // which follows the 1027 dump messages, is in the log view.
    window.log_output->clear();
    window.max_tests_spinbox->setValue(1);
    EmulatedUsb::emulator().add_fault(device,
                                      usbemu::Fault{0x81, 0, usbemu::FaultKind::Corrupt, 0});
    QElapsedTimer dump_clock;
    double mismatch_at = -1;
    QObject::connect(window.log_output->document(), &QTextDocument::contentsChanged, [&] {
        if (mismatch_at < 0 && window.log_output->toPlainText().startsWith("Test 1: Mismatch"))
            mismatch_at = double(dump_clock.nsecsElapsed()) / 1e6;
    });
    dump_clock.start();
    window.test_random_button->click();
    while (!window.log_output->document()->lastBlock().text().startsWith("Test completed"))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const double dump_done = double(dump_clock.nsecsElapsed()) / 1e6;
    const int blocks = window.log_output->document()->blockCount();

    std::printf("consistency benchmark, %d tests against the emulated loopback device\n", tests);
    std::printf("  overhead above the 100 ms pause per test: median %.2f ms, worst %.2f ms "
                "(first test, with open and claim: %.2f ms)\n",
                median(overhead), *std::max_element(overhead.begin(), overhead.end()), first);
    std::printf(
        "  bare write+read of 512 bytes through the USB layer: median %.2f ms, worst %.2f ms\n",
        median(bare), *std::max_element(bare.begin(), bare.end()));
    std::printf(
        "  tool's own overhead per test (median overhead - median bare round trip): %.2f ms\n",
        median(overhead) - median(bare));
    std::printf("  mismatch dump: %d log lines, first line shown %.1f ms after the start, "
                "last line %.1f ms after the first\n",
                blocks, mismatch_at, dump_done - mismatch_at);
    return 0;
}
