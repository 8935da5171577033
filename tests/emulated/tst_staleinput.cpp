// SPDX-License-Identifier: GPL-3.0-or-later
// Emptying an IN endpoint of what an earlier run left in it, as both programs
// do before their first transfer, through the real libusb, checked on what the
// emulated device did: the reads it answered and the halts it was asked to
// clear.
#include "tests/emulated/emulatedusb.h"
#include "usb/claimedinterface.h"
#include "usb/devicelist.h"
#include "usb/transfer.h"
#include "usb/usbcontext.h"

#include <QtTest>

#include <memory>

using usbemu::Fault;
using usbemu::FaultKind;

Q_DECLARE_METATYPE(usb::OnStaleHalt)

namespace {

constexpr uint8_t kIn = 0x81;
constexpr unsigned kReadSize = 16384;

// The device opened and its one interface claimed, for as long as this lives.
struct Claimed {
    std::unique_ptr<usb::OpenDevice> open;
    std::unique_ptr<usb::ClaimedInterface> interface;

    explicit Claimed(uint16_t product_id) {
        const std::vector<usb::DeviceRef> found =
            usb::find_devices(usb::UsbContext::instance().get(), 0x04b4, product_id);
        if (found.empty())
            qFatal("the emulated device is not listed");
        open = std::make_unique<usb::OpenDevice>(found.front().get());
        usb::EndpointLocation location;
        location.configuration = 1;
        interface = std::make_unique<usb::ClaimedInterface>(open->get(), location);
    }
    usb::StaleInput discard(usb::OnStaleHalt on_halt, const std::function<bool()>& stop,
                            const usb::StaleInputLimits& limits = {}) const {
        return usb::discard_stale_input(open->get(), kIn, usb::TransferType::Bulk, kReadSize,
                                        on_halt, stop, limits);
    }
};

bool never() {
    return false;
}

// A device whose IN endpoint sends data forever, `rate` bytes a second at
// most (0: as fast as the emulation goes).
usbemu::DeviceId plug_source(uint64_t rate) {
    std::vector<usbemu::EndpointSpec> endpoints(2);
    endpoints[0].address = 0x01;
    endpoints[1].address = kIn;
    endpoints[1].behaviour = usbemu::Behaviour::Source;
    usbemu::DeviceSpec source = EmulatedUsb::with_endpoints(0x04b4, 0x0012, endpoints);
    source.rate_bytes_per_second = rate;
    return EmulatedUsb::replace_devices({source}).front();
}

} // namespace

class TestStaleInput : public QObject {
    Q_OBJECT

private slots:
    // What a loop holds is read and counted; a halt is left for the run or
    // cleared, once, as the caller asks; a device that stalls again after a
    // clear is the run's to report.
    void empties_the_loop_data() {
        QTest::addColumn<size_t>("stale");
        QTest::addColumn<int>("stalls"); // the first reads of the IN endpoint that stall
        QTest::addColumn<usb::OnStaleHalt>("on_halt");
        QTest::addColumn<quint64>("discarded");
        QTest::addColumn<bool>("halted");
        QTest::addColumn<bool>("halted_after");
        QTest::addColumn<quint64>("clears");

        const auto stop = usb::OnStaleHalt::Stop;
        const auto go_on = usb::OnStaleHalt::ClearAndGoOn;
        QTest::newRow("empty") << size_t{0} << 0 << stop << quint64{0} << false << false
                               << quint64{0};
        QTest::newRow("leftovers")
            << size_t{3000} << 0 << stop << quint64{3000} << false << false << quint64{0};
        QTest::newRow("halted, left for the run")
            << size_t{3000} << 1 << stop << quint64{0} << true << true << quint64{0};
        QTest::newRow("halted, cleared and emptied")
            << size_t{3000} << 1 << go_on << quint64{3000} << true << false << quint64{1};
        QTest::newRow("stalls again after the clear")
            << size_t{3000} << 2 << go_on << quint64{0} << true << false << quint64{2};
    }
    void empties_the_loop() {
        QFETCH(size_t, stale);
        QFETCH(int, stalls);
        QFETCH(usb::OnStaleHalt, on_halt);
        QFETCH(quint64, discarded);
        QFETCH(bool, halted);
        QFETCH(bool, halted_after);
        QFETCH(quint64, clears);

        usbemu::DeviceSpec loop = EmulatedUsb::loopback();
        loop.stale_bytes = stale;
        const usbemu::DeviceId device = EmulatedUsb::replace_devices({loop}).front();
        usbemu::Emulator& emu = EmulatedUsb::emulator();
        for (int i = 1; i <= stalls; ++i)
            emu.add_fault(device, Fault{kIn, uint64_t(i), FaultKind::Stall, 0});
        const Claimed claimed(0x00f0);

        const usb::StaleInput found = claimed.discard(on_halt, never);
        QCOMPARE(quint64(found.discarded), discarded);
        QCOMPARE(found.halted, halted);
        QCOMPARE(emu.is_halted(device, kIn), halted_after);
        QCOMPARE(quint64(emu.clear_halt_count(device, kIn)), clears);
        QCOMPARE(emu.clear_halt_count(device, 0x01), uint64_t(0));
        // What was not discarded is what the first transfer finds.
        if (!halted_after) {
            std::vector<unsigned char> buffer(4096);
            int got = -1;
            const int rc =
                usb::bulk_or_interrupt_transfer(claimed.open->get(), kIn, usb::TransferType::Bulk,
                                                buffer.data(), int(buffer.size()), &got, 50);
            QCOMPARE(quint64(got), quint64(stale) - discarded);
            QCOMPARE(rc, got > 0 ? 0 : int(LIBUSB_ERROR_TIMEOUT));
        }
    }

    // A device that never stops sending is emptied up to the byte bound, in
    // whole reads.
    void a_source_ends_at_the_byte_bound() {
        const usbemu::DeviceId device = plug_source(0);
        const Claimed claimed(0x0012);
        usb::StaleInputLimits limits;
        limits.max_bytes = 5 * kReadSize / 2;
        limits.max_ms = 60000;
        const usb::StaleInput found = claimed.discard(usb::OnStaleHalt::Stop, never, limits);
        QCOMPARE(quint64(found.discarded), quint64{3 * kReadSize});
        QVERIFY(!found.halted);
        QCOMPARE(EmulatedUsb::emulator().transfer_count(device, kIn), uint64_t(3));
    }

    // ...and up to the time bound when it sends too slowly to reach the other.
    void a_slow_source_ends_at_the_time_bound() {
        plug_source(100 * 1000);
        const Claimed claimed(0x0012);
        usb::StaleInputLimits limits;
        limits.max_ms = 300;
        QElapsedTimer clock;
        clock.start();
        const usb::StaleInput found = claimed.discard(usb::OnStaleHalt::Stop, never, limits);
        QVERIFY(clock.elapsed() >= limits.max_ms);
        QVERIFY2(found.discarded > 0 && found.discarded < limits.max_bytes,
                 qPrintable(QString::number(found.discarded)));
    }

    // A stop is asked for before every read: it ends the emptying after the
    // read in progress.
    void a_stop_ends_it_before_the_next_read() {
        const usbemu::DeviceId device = plug_source(0);
        const Claimed claimed(0x0012);
        int asked = 0;
        const usb::StaleInput found =
            claimed.discard(usb::OnStaleHalt::Stop, [&asked] { return ++asked > 2; });
        QCOMPARE(quint64(found.discarded), quint64{2 * kReadSize});
        QCOMPARE(EmulatedUsb::emulator().transfer_count(device, kIn), uint64_t(2));
    }
};

QTEST_MAIN(TestStaleInput)
#include "tst_staleinput.moc"
