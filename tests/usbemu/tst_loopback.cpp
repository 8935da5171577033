// SPDX-License-Identifier: GPL-3.0-or-later
// The default loopback device through the real libusb in this process.
#include "tests/usbemu/usbemu.h"

#include <libusb.h>

#include <QElapsedTimer>
#include <QtTest>

using namespace usbemu;

namespace {

// Devices with the given IDs in a fresh list from `ctx`.
size_t count_devices(libusb_context* ctx, uint16_t vid, uint16_t pid) {
    // Stays null if listing fails; n is then negative, the loop runs zero times and the function
    // returns 0, so a failed listing looks the same as no match.
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    size_t found = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == vid &&
            desc.idProduct == pid)
            ++found;
    }
    // The 1 also drops the list's reference on each device, which is fine because nothing here
    // keeps a libusb_device after the count.
    libusb_free_device_list(list, 1);
    return found;
}

} // namespace

// Qt Test runs the slots in declaration order, and they share one emulator, one loopback device
// and one libusb context. A slot that adds a device of its own gives it another product ID, so
// that lookups by 04b4:00f0 keep finding a single match.
class LoopbackTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        emulator_ = std::make_unique<Emulator>();
        DeviceSpec described = DeviceSpec::default_loopback();
        // write_then_read_same_block compares these recorded blocks with the bytes it sent.
        described.record_writes = true;
        // Added before libusb_init, so this device is there from the context's start;
        // later_devices_come_and_go covers the opposite order.
        device_ = emulator_->add_device(described);
        QCOMPARE(libusb_init(&ctx_), 0);
    }
    // The emulator goes first: its devices leave the list of the context that outlives it,
    // and its directory goes away.
    void cleanupTestCase() {
        // Read now, because emulator_ is null after the reset.
        const std::string dir = emulator_->testbed_directory();
        emulator_.reset();
        QVERIFY(!QFileInfo::exists(QString::fromStdString(dir)));
        QCOMPARE(count_devices(ctx_, 0x04b4, 0x00f0), size_t(0));
        libusb_exit(ctx_);
    }

    void write_then_read_same_block() {
        // Opens the first device with these IDs, so the test relies on device_ being the one
        // match.
        libusb_device_handle* handle = libusb_open_device_with_vid_pid(ctx_, 0x04b4, 0x00f0);
        QVERIFY(handle);
        QCOMPARE(libusb_claim_interface(handle, 0), 0);
        QCOMPARE(emulator_->claimed_interfaces(device_), std::vector<uint8_t>{0});

        std::vector<unsigned char> out(512), in(512, 0);
        // Byte i is (i * 7 + 3) mod 256: 3, 10, 17 and so on, with 255 at i = 36 wrapping to 6 at
        // i = 37. Neighbours differ, so shifted data is noticed, and the zeroed input buffer
        // cannot pass for an echo.
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<unsigned char>(i * 7 + 3);
        int moved = 0;
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, out.data(), 512, &moved, 1000), 0);
        QCOMPARE(moved, 512);
        QCOMPARE(libusb_bulk_transfer(handle, 0x81, in.data(), 512, &moved, 1000), 0);
        QCOMPARE(moved, 512);
        QVERIFY(in == out);

        // The exact counts below hold because this slot makes the first and sole transfers on
        // device_.
        const auto blocks = emulator_->written_blocks(device_, 0x01);
        QCOMPARE(blocks.size(), size_t(1));
        QVERIFY(blocks[0] == std::vector<uint8_t>(out.begin(), out.end()));
        QCOMPARE(emulator_->transfer_count(device_, 0x81), uint64_t(1));
        QCOMPARE(emulator_->byte_count(device_, 0x81), uint64_t(512));

        QCOMPARE(libusb_release_interface(handle, 0), 0);
        libusb_close(handle);
    }

    // One context for the whole process: devices added and removed later must show
    // up and vanish from its list.
    void later_devices_come_and_go() {
        DeviceSpec described = DeviceSpec::default_loopback();
        described.product_id = 0x1234;
        QCOMPARE(count_devices(ctx_, 0x04b4, 0x1234), size_t(0));
        // Hotplug callbacks see both events too.
        std::vector<libusb_hotplug_event> events;
        // No enumerate flag is passed, so devices already present raise no event and the list
        // starts empty.
        libusb_hotplug_callback_handle callback = 0;
        QCOMPARE(libusb_hotplug_register_callback(
                     ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                     LIBUSB_HOTPLUG_NO_FLAGS, 0x04b4, 0x1234, LIBUSB_HOTPLUG_MATCH_ANY,
                     [](libusb_context*, libusb_device*, libusb_hotplug_event event, void* seen) {
                         static_cast<std::vector<libusb_hotplug_event>*>(seen)->push_back(event);
                         // Zero keeps the callback registered; a nonzero return would remove it
                         // after the arrival and the departure would be missed.
                         return 0;
                     },
                     &events, &callback),
                 0);
        const DeviceId later = emulator_->add_device(described);
        QElapsedTimer timer;
        timer.start();
        // Gives up after five seconds and lets the comparison below report the failure.
        while (count_devices(ctx_, 0x04b4, 0x1234) != 1 && timer.elapsed() < 5000)
            QTest::qWait(1);
        qInfo("added device listed after %lld ms", static_cast<long long>(timer.elapsed()));
        QCOMPARE(count_devices(ctx_, 0x04b4, 0x1234), size_t(1));

        emulator_->disconnect(later);
        timer.restart();
        while (count_devices(ctx_, 0x04b4, 0x1234) != 0 && timer.elapsed() < 5000)
            QTest::qWait(1);
        qInfo("removed device gone after %lld ms", static_cast<long long>(timer.elapsed()));
        QCOMPARE(count_devices(ctx_, 0x04b4, 0x1234), size_t(0));

        // libusb runs hotplug callbacks while events are being handled, so both queued events are
        // delivered here, in ticks of 10 ms, arrival first.
        timer.restart();
        while (events.size() < 2 && timer.elapsed() < 5000) {
            timeval tick{0, 10000};
            libusb_handle_events_timeout_completed(ctx_, &tick, nullptr);
        }
        // The callback holds a pointer to the local vector, so it has to go before the vector
        // does.
        libusb_hotplug_deregister_callback(ctx_, callback);
        QCOMPARE(events, (std::vector<libusb_hotplug_event>{LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                                            LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT}));
    }

private:
    std::unique_ptr<Emulator> emulator_;
    DeviceId device_ = 0;
    libusb_context* ctx_ = nullptr;
};

QTEST_GUILESS_MAIN(LoopbackTest)
#include "tst_loopback.moc"
