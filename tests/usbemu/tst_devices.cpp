// SPDX-License-Identifier: GPL-3.0-or-later
// Device behaviours beyond the plain loopback: unplugging, broken descriptors, the
// bounded FIFO, sinks and sources, interrupt and isochronous endpoints, super speed
// and the link model, each through the real libusb in this process.
#include "tests/usbemu/listeddevice.h"
#include "tests/usbemu/usbemu.h"

#include <libusb.h>

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <utility>
#include <vector>

using namespace usbemu;

namespace {

// A write to a loop: its length, and whether the host ends it with a
// zero-length packet.
struct LoopWrite {
    // Zero is a valid length: such a write is itself a zero-length packet, and in a packetised
    // loop it ends a read with nothing in it.
    int length = 0;
    // Tells in a packetised loop when the length is a whole number of packets. After 1024 bytes in
    // 512-byte packets nothing else marks the end of the write, while 1000 bytes already end in a
    // short packet of 488.
    bool zero_packet = false;
};

// A read from a loop, and libusb's result and count for it.
struct LoopRead {
    int size = 0;
    // A time-out is an expected result too, and may come with bytes: `moved` is compared whatever
    // the result is.
    int result = LIBUSB_SUCCESS;
    int moved = 0;
};

} // namespace

// Test columns of these types need a Qt metatype, and the macro has to stand at global scope. That
// is why the unnamed namespace closes above and opens again below.
Q_DECLARE_METATYPE(usbemu::Speed)
Q_DECLARE_METATYPE(std::vector<LoopWrite>)
Q_DECLARE_METATYPE(std::vector<LoopRead>)

namespace {

// Completion callback for the asynchronous tests. libusb calls it from within its event handling,
// for a failed or timed-out transfer as much as for a good one, so callers look at the transfer's
// status afterwards. The bool behind `user_data` must outlive the transfer.
void on_transfer_done(libusb_transfer* transfer) {
    *static_cast<bool*>(transfer->user_data) = true;
}

// Builds the description of one endpoint. The pattern matters to a source, which produces it, and
// to a sink that checks what it takes; the other tests leave it at the counter.
EndpointSpec endpoint(uint8_t address, TransferType type, uint16_t size, Behaviour behaviour,
                      SourcePattern pattern = SourcePattern::Counter) {
    EndpointSpec ep;
    ep.address = address;
    ep.type = type;
    ep.max_packet_size = size;
    ep.behaviour = behaviour;
    ep.pattern = pattern;
    // Interrupt and isochronous endpoints are polled and need an interval of at least 1 in their
    // descriptor; a bulk endpoint has no polling period, so it gets 0.
    ep.interval = type == TransferType::Bulk ? 0 : 1;
    return ep;
}

// Starts from the default loopback and swaps the endpoints of its first configuration, interface
// and alternate setting. Everything else keeps its default, so a test sets speed, rate or
// recording on the result before it adds the device.
DeviceSpec device_with(uint16_t product_id, std::vector<EndpointSpec> endpoints) {
    DeviceSpec described = DeviceSpec::default_loopback();
    described.product_id = product_id;
    described.configs.front().interfaces.front().alt_settings.front().endpoints =
        std::move(endpoints);
    return described;
}

} // namespace

// The tests share one emulator and one libusb context. A device stays plugged in after its test
// unless that test disconnects it, and tests look theirs up by product id, so an id used twice
// among listed devices makes the lookup depend on list order. A slot whose name ends in `_data`
// supplies the rows for the slot of the same name without it.
class DeviceTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The testbed has to stand before libusb starts, so that the context is set up against the
        // emulated bus.
        emulator_ = std::make_unique<Emulator>();
        QCOMPARE(libusb_init(&ctx_), 0);
    }
    void cleanupTestCase() {
        // Reverse order of the set-up: the context goes while the testbed it looks at still
        // exists. Resetting the emulator then stops its housekeeping thread and removes the
        // testbed's directory.
        libusb_exit(ctx_);
        emulator_.reset();
    }

    void in_flight_transfer_fails_on_unplug() {
        DeviceSpec described = DeviceSpec::default_loopback();
        described.product_id = 0x4001;
        const DeviceId device = emulator_->add_device(described);
        libusb_device_handle* handle = open_claimed(described.product_id);
        QVERIFY(handle);

        // Nothing was written, so the read stays in flight until the unplug.
        unsigned char buffer[512];
        // The callback writes through this pointer, so the flag has to live until the transfer has
        // come back.
        bool done = false;
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(transfer, handle, 0x81, buffer, sizeof buffer, on_transfer_done,
                                  &done, 5000);
        QCOMPARE(libusb_submit_transfer(transfer), 0);
        // Five rounds of at most 10 ms give libusb the chance to report an early completion.
        // Without them, `done` would be false merely because no events had been handled, and the
        // check would prove nothing.
        timeval tick{0, 10000};
        for (int i = 0; i < 5; ++i)
            libusb_handle_events_timeout_completed(ctx_, &tick, nullptr);
        QVERIFY(!done);

        // Unplugs on this thread and returns once the model has been told. What is left is for
        // libusb to collect the failed transfer, which needs event handling.
        emulator_->disconnect(device);
        QElapsedTimer timer;
        timer.start();
        // The 2 s limit is shorter than the transfer's own 5 s time-out, so a device that failed
        // to end the read shows up as a failure here and not as a late time-out.
        while (!done && timer.elapsed() < 2000)
            libusb_handle_events_timeout_completed(ctx_, &tick, nullptr);
        QVERIFY(done);
        // The status separates an unplug from other endings: a stall, a time-out or a cancellation
        // would set `done` just as well.
        QCOMPARE(int(transfer->status), int(LIBUSB_TRANSFER_NO_DEVICE));
        libusb_free_transfer(transfer);

        // The handle is still open, but a new transfer on it is refused at once. The write would
        // have had room in the empty loop, so the missing device is the one reason for it to fail.
        int moved = 0;
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, buffer, 512, &moved, 1000),
                 int(LIBUSB_ERROR_NO_DEVICE));
        QVERIFY(!is_listed(described.product_id));
        libusb_close(handle);
    }

    void unplug_after_delay() {
        DeviceSpec described = DeviceSpec::default_loopback();
        described.product_id = 0x4002;
        const DeviceId device = emulator_->add_device(described);
        libusb_device_handle* handle = open_claimed(described.product_id);
        QVERIFY(handle);
        // Puts the unplug on the emulator's schedule and returns. The housekeeping thread carries
        // it out while this thread is blocked in the synchronous read below.
        emulator_->disconnect_after(device, 150);
        unsigned char buffer[512];
        int moved = 0;
        QElapsedTimer timer;
        timer.start();
        // The unplug, not the read's 3 s time-out, ends the read.
        QCOMPARE(libusb_bulk_transfer(handle, 0x81, buffer, 512, &moved, 3000),
                 int(LIBUSB_ERROR_NO_DEVICE));
        QVERIFY(timer.elapsed() >= 150);
        QCOMPARE(moved, 0);
        QVERIFY(!is_listed(described.product_id));
        libusb_close(handle);
    }

    // A board whose firmware resets leaves and comes back at the same port with a
    // new address, empty buffers and a working loop; the handle to its earlier
    // self stays dead.
    void replugged_device_returns_at_its_port() {
        DeviceSpec described = DeviceSpec::default_loopback();
        described.product_id = 0x4010;
        const DeviceId device = emulator_->add_device(described);
        libusb_device_handle* old_handle = open_claimed(described.product_id);
        QVERIFY(old_handle);
        // Where a device sits and what address it has: the port chain from the root hub, and the
        // bus address. A negative depth is an error code from libusb; clamping it to 0 gives an
        // empty chain instead of an invalid range.
        const auto place = [](libusb_device* listed) {
            uint8_t ports[7] = {};
            const int depth = libusb_get_port_numbers(listed, ports, 7);
            return std::make_pair(std::vector<uint8_t>(ports, ports + std::max(depth, 0)),
                                  libusb_get_device_address(listed));
        };
        libusb_device* before = find(described.product_id);
        const auto [ports_before, address_before] = place(before);
        libusb_unref_device(before);
        // Guards the comparison further down: if the port lookup failed both times, two empty
        // chains would compare equal.
        QVERIFY(!ports_before.empty());
        // Written and deliberately not read back, so the loop holds 512 bytes when the device
        // goes. They serve both the check right after the unplug and the one for empty buffers
        // after the return.
        unsigned char stale[512] = {1, 2, 3};
        int moved = 0;
        QCOMPARE(libusb_bulk_transfer(old_handle, 0x01, stale, 512, &moved, 1000), 0);

        emulator_->replug(device, 300);
        // The loop still had 512 bytes to give, so this read would succeed if the device were
        // still answering.
        QCOMPARE(libusb_bulk_transfer(old_handle, 0x81, stale, 512, &moved, 1000),
                 int(LIBUSB_ERROR_NO_DEVICE));
        QVERIFY(!is_listed(described.product_id));
        // The plug is due 300 ms after the unplug and the housekeeping thread looks about every 20
        // ms, so the test polls for the return instead of sleeping for a fixed time.
        QTRY_VERIFY_WITH_TIMEOUT(is_listed(described.product_id), 3000);
        libusb_device* after = find(described.product_id);
        const auto [ports_after, address_after] = place(after);
        libusb_unref_device(after);
        QCOMPARE(ports_after, ports_before);
        // First plugs take addresses 2 to 101 and re-plugs count from 102, so the two cannot be
        // the same.
        QVERIFY(address_after != address_before);

        libusb_device_handle* handle = open_claimed(described.product_id);
        QVERIFY(handle);
        // What the device held before it went is gone: a read finds nothing.
        unsigned char data[512];
        // A time-out is the proof of emptiness here: the 512 stale bytes would have completed the
        // read at once. The 200 ms are spent in full on each good run.
        QCOMPARE(libusb_bulk_transfer(handle, 0x81, data, 512, &moved, 200),
                 int(LIBUSB_ERROR_TIMEOUT));
        for (int i = 0; i < 512; ++i)
            data[i] = static_cast<unsigned char>(i * 7);
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, data, 512, &moved, 1000), 0);
        // Zeroed first, so that bytes the read failed to deliver cannot pass for the pattern.
        unsigned char back[512] = {};
        QCOMPARE(libusb_bulk_transfer(handle, 0x81, back, 512, &moved, 1000), 0);
        QCOMPARE(moved, 512);
        QVERIFY(std::equal(data, data + 512, back));
        // The id still names the device after the re-plug, but the counts belong to the fresh
        // model. The 512 bytes written to the earlier self are not included, otherwise this would
        // be 1024.
        QCOMPARE(emulator_->byte_count(device, 0x01), uint64_t(512));
        libusb_release_interface(handle, 0);
        libusb_close(handle);
        // The old handle was kept open through the whole test: a client may hold the node of a
        // device that has since come back, and the emulator keeps the earlier handler and model
        // alive for it.
        libusb_close(old_handle);
    }

    // A re-plug timed from a transfer waits for it, however long the host takes
    // to get there, and then goes as timed from that transfer.
    void replug_follows_its_transfer() {
        DeviceSpec described = DeviceSpec::default_loopback();
        described.product_id = 0x4011;
        const DeviceId device = emulator_->add_device(described);
        libusb_device_handle* handle = open_claimed(described.product_id);
        QVERIFY(handle);
        // Waits for the third transfer on 0x01, unplugs 100 ms after its submission, and plugs
        // again 300 ms after that. Transfers are counted from 1.
        emulator_->replug_after_transfer(device, 0x01, 3, 300, 100);
        unsigned char data[512] = {};
        int moved = 0;
        // A host slower than the re-plug's delay: the device stays until the third write.
        QTest::qWait(400);
        QVERIFY(is_listed(described.product_id));
        // Reading back after each write leaves the loop empty, so nothing from these rounds can
        // feed the reads that follow the third write.
        for (int write = 1; write <= 2; ++write) {
            QCOMPARE(libusb_bulk_transfer(handle, 0x01, data, 512, &moved, 1000), 0);
            QCOMPARE(libusb_bulk_transfer(handle, 0x81, data, 512, &moved, 1000), 0);
        }
        // Twice the 100 ms delay: a re-plug set off wrongly by the second write would have taken
        // the device away by now.
        QTest::qWait(200);
        QVERIFY(is_listed(described.product_id));
        // Started before the third write is submitted. The delay runs from that submission, so the
        // elapsed time at the unplug cannot be below 100 ms by accident of timing.
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, data, 512, &moved, 1000), 0);
        // Nothing is left to read, so the read is in flight when the device goes.
        QCOMPARE(libusb_bulk_transfer(handle, 0x81, data, 512, &moved, 1000), 0);
        // Ends with the unplug, well before its own 3 s time-out, which would give a different
        // error.
        QCOMPARE(libusb_bulk_transfer(handle, 0x81, data, 512, &moved, 3000),
                 int(LIBUSB_ERROR_NO_DEVICE));
        QVERIFY2(timer.elapsed() >= 100, qPrintable(QString::number(timer.elapsed())));
        libusb_close(handle);
        QTRY_VERIFY_WITH_TIMEOUT(is_listed(described.product_id), 3000);
        // Back, as a fresh device; the re-plug is spent, so its third write
        // takes nothing away.
        handle = open_claimed(described.product_id);
        QVERIFY(handle);
        for (int write = 1; write <= 3; ++write)
            QCOMPARE(libusb_bulk_transfer(handle, 0x01, data, 512, &moved, 1000), 0);
        // Three, not six: the fresh model began at zero. This also means that its third write had
        // the same number as the one that set off the re-plug, which is what makes the next check
        // worth doing.
        QCOMPARE(emulator_->transfer_count(device, 0x01), uint64_t(3));
        // Longer than the 100 ms delay, so a re-plug that was wrongly kept would have fired before
        // the check.
        QTest::qWait(200);
        QVERIFY(is_listed(described.product_id));
        libusb_release_interface(handle, 0);
        libusb_close(handle);
    }

    // libusb reads the descriptors when it lists a device, so a device that goes away
    // before the endpoint walk still describes itself.
    void descriptors_outlive_the_device() {
        DeviceSpec described = DeviceSpec::default_loopback();
        described.product_id = 0x4003;
        const DeviceId device = emulator_->add_device(described);
        // This reference keeps libusb's device object, and the descriptors cached in it, valid
        // after the device has left the list. It is given back at the end of the test.
        libusb_device* listed = find(described.product_id);
        QVERIFY(listed);
        emulator_->disconnect(device);
        QVERIFY(!is_listed(described.product_id));

        libusb_config_descriptor* config = nullptr;
        QCOMPARE(libusb_get_config_descriptor(listed, 0, &config), 0);
        // The default loop has two endpoints, with OUT 0x01 first and IN 0x81 second, hence index
        // 1 in the next check.
        QCOMPARE(int(config->interface[0].altsetting[0].bNumEndpoints), 2);
        QCOMPARE(int(config->interface[0].altsetting[0].endpoint[1].bEndpointAddress), 0x81);
        libusb_free_config_descriptor(config);
        libusb_device_handle* handle = nullptr;
        // Descriptors come from libusb's memory, but opening needs the device node, and that went
        // with the unplug.
        QCOMPARE(libusb_open(listed, &handle), int(LIBUSB_ERROR_NO_DEVICE));
        libusb_unref_device(listed);
    }

    void broken_descriptors() {
        DeviceSpec malformed = DeviceSpec::default_loopback();
        malformed.product_id = 0x4004;
        // A copy of the good configuration with its own value, since configurations of one device
        // are told apart by it. As the last of the two it is the one that gets malformed, so index
        // 0 stays good and index 1 is broken.
        ConfigSpec second = malformed.configs.front();
        second.value = 2;
        malformed.configs.push_back(second);
        malformed.malformed_last_config = true;
        DeviceSpec unreadable = DeviceSpec::default_loopback();
        unreadable.product_id = 0x4005;
        unreadable.unreadable_descriptors = true;
        emulator_->add_device(malformed);
        emulator_->add_device(unreadable);

        // Its testbed record carries no descriptors at all, and libusb leaves out a device whose
        // descriptors it cannot read. The malformed device, in contrast, is listed and fails when
        // the broken configuration is asked for.
        QVERIFY(!is_listed(unreadable.product_id));
        libusb_device* listed = find(malformed.product_id);
        QVERIFY(listed);
        libusb_config_descriptor* config = nullptr;
        QCOMPARE(libusb_get_config_descriptor(listed, 0, &config), 0);
        libusb_free_config_descriptor(config);
        // Cleared because the pointer was just freed. The check for null after the failing call
        // would otherwise look at the old value.
        config = nullptr;
        QCOMPARE(libusb_get_config_descriptor(listed, 1, &config), int(LIBUSB_ERROR_IO));
        QVERIFY(!config);
        libusb_unref_device(listed);
    }

    // A full FIFO refuses more data as real firmware NAKs: the write times out with
    // nothing moved, and goes through once the host has read.
    void full_fifo_refuses_writes() {
        DeviceSpec described = DeviceSpec::default_loopback();
        described.product_id = 0x4006;
        // Room for exactly two of the 512-byte writes below, so the third has nowhere to go.
        described.fifo_capacity = 1024;
        described.record_writes = true;
        const DeviceId device = emulator_->add_device(described);
        libusb_device_handle* handle = open_claimed(described.product_id);
        QVERIFY(handle);
        std::vector<unsigned char> block(512);
        int moved = 0;
        for (int fill : {0x11, 0x22}) {
            std::fill(block.begin(), block.end(), static_cast<unsigned char>(fill));
            QCOMPARE(libusb_bulk_transfer(handle, 0x01, block.data(), 512, &moved, 500), 0);
        }
        // The FIFO now holds 1024 of 1024 bytes. The 0x33 block is written twice: refused here,
        // and taken once the read has made room, so its single appearance later shows that the
        // refused attempt left nothing behind.
        std::fill(block.begin(), block.end(), 0x33);
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, block.data(), 512, &moved, 300),
                 int(LIBUSB_ERROR_TIMEOUT));
        QCOMPARE(moved, 0);

        std::vector<unsigned char> in(1024);
        QCOMPARE(libusb_bulk_transfer(handle, 0x81, in.data(), 1024, &moved, 500), 0);
        QCOMPARE(moved, 1024);
        // First and last byte of the read: the 0x11 block came out before the 0x22 block, and the
        // read crossed from one write into the next.
        QCOMPARE(int(in[0]), 0x11);
        QCOMPARE(int(in[1023]), 0x22);
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, block.data(), 512, &moved, 500), 0);
        QCOMPARE(libusb_bulk_transfer(handle, 0x81, in.data(), 1024, &moved, 500), 0);
        QCOMPARE(moved, 512); // a short packet: the device had no more
        QCOMPARE(int(in[0]), 0x33);

        const auto blocks = emulator_->written_blocks(device, 0x01);
        // Three blocks for four attempts. The write that timed out is not recorded.
        QCOMPARE(blocks.size(), size_t(3));
        QCOMPARE(int(blocks[2][0]), 0x33);
        libusb_close(handle);
    }

    // A packetised loop ends a read as a real device does: when it is full, or
    // at the short or zero-length packet that ended a write, however many
    // writes later. After whole packets alone the read waits; its time-out
    // discards it and hands over what it holds, and none of that comes again
    // in the next read. Without the option a read ends when the FIFO runs dry.
    void packetised_reads_end_at_short_packets_data() {
        // Columns have to be declared before the first row, and each row streams its values in
        // this order.
        QTest::addColumn<bool>("packetised");
        QTest::addColumn<std::vector<LoopWrite>>("writes");
        QTest::addColumn<std::vector<LoopRead>>("reads");
        using Writes = std::vector<LoopWrite>;
        using Reads = std::vector<LoopRead>;
        constexpr int kDone = LIBUSB_SUCCESS;
        constexpr int kTimeout = LIBUSB_ERROR_TIMEOUT;
        // With 512-byte packets, 1000 bytes travel as 512 and 488. The second is short, so the
        // read ends although it has room for 4096.
        QTest::newRow("a short packet ends the read")
            << true << Writes{{1000, false}} << Reads{{4096, kDone, 1000}};
        // 1024 bytes are two whole packets, so nothing tells the device that the data is over. The
        // second read checks that the bytes handed over at the time-out left the FIFO: it gets 0,
        // not 1024 again.
        QTest::newRow("whole packets wait; the time-out hands them over")
            << true << Writes{{1024, false}} << Reads{{4096, kTimeout, 1024}, {4096, kTimeout, 0}};
        // 1024 and 512 are whole packets and end nothing; the 100-byte write does, at 1024 + 512 +
        // 100 = 1636.
        QTest::newRow("a read runs on across writes to a short packet")
            << true << Writes{{1024, false}, {512, false}, {100, false}}
            << Reads{{4096, kDone, 1636}};
        // The first read is full after one packet. The 488 bytes left keep their mark as a short
        // packet and end the second read.
        QTest::newRow("a read that fills ends before the short packet")
            << true << Writes{{1000, false}} << Reads{{512, kDone, 512}, {4096, kDone, 488}};
        QTest::newRow("a zero-length packet ends whole packets")
            << true << Writes{{1024, true}, {100, false}}
            << Reads{{4096, kDone, 1024}, {4096, kDone, 100}};
        // The read is full with the 1024th byte, before the zero-length packet is reached. That
        // packet then ends the next read with 0 bytes, and the 100 bytes need a third.
        QTest::newRow("a read that fills leaves the zero-length packet to the next")
            << true << Writes{{1024, true}, {100, false}}
            << Reads{{1024, kDone, 1024}, {4096, kDone, 0}, {4096, kDone, 100}};
        // The empty write ends the first read even though 512 bytes wait behind it. Those are a
        // whole packet, so the second read gets them through its time-out.
        QTest::newRow("a write of nothing is a zero-length packet")
            << true << Writes{{0, false}, {512, false}}
            << Reads{{512, kDone, 0}, {4096, kTimeout, 512}};
        // Neither the zero-length packet nor the gap between the writes counts here: the read
        // takes 1024 + 1024 = 2048 bytes and ends because no more are there.
        QTest::newRow("not packetised: the FIFO running dry ends the read")
            << false << Writes{{1024, true}, {1024, false}} << Reads{{4096, kDone, 2048}};
    }
    void packetised_reads_end_at_short_packets() {
        QFETCH(bool, packetised);
        QFETCH(std::vector<LoopWrite>, writes);
        QFETCH(std::vector<LoopRead>, reads);
        DeviceSpec described = DeviceSpec::default_loopback();
        // A fresh id for each row, so a row cannot find the device of the one before it.
        described.product_id = next_loop_id_++;
        described.packetised = packetised;
        const DeviceId device = emulator_->add_device(described);
        libusb_device_handle* handle = open_claimed(described.product_id);
        QVERIFY(handle);

        // All writes of the row as one run of bytes. The reads are later compared against this
        // stream, since they need not line up with the writes.
        std::vector<unsigned char> sent;
        for (const LoopWrite& write : writes) {
            // Kept as an index and not a pointer, because the vector may move its storage while it
            // grows. Each byte's value comes from its place in the whole stream, so data from the
            // wrong write does not match by chance at the same offset.
            const size_t from = sent.size();
            for (int i = 0; i < write.length; ++i)
                sent.push_back(static_cast<unsigned char>(sent.size() * 7 + 3));
            QVERIFY(write_to_loop(handle, sent.data() + from, write.length, write.zero_packet));
        }
        std::vector<unsigned char> received;
        for (const LoopRead& read : reads) {
            std::vector<unsigned char> buffer(size_t(read.size));
            // A value that no row expects: if libusb failed to set the count, it could not pass
            // for an empty read.
            int moved = -1;
            // Long enough never to cut a read that the device ends.
            const unsigned timeout = read.result == LIBUSB_ERROR_TIMEOUT ? 200 : 5000;
            QCOMPARE(libusb_bulk_transfer(handle, 0x81, buffer.data(), read.size, &moved, timeout),
                     read.result);
            QCOMPARE(moved, read.moved);
            received.insert(received.end(), buffer.begin(), buffer.begin() + moved);
        }
        // Has to come first, as the comparison below runs over the length of `received` and would
        // go past the end of `sent` if the device returned too much. Fewer bytes are allowed,
        // since the count of each read has been checked already.
        QVERIFY(received.size() <= sent.size());
        QVERIFY(std::equal(received.begin(), received.end(), sent.begin()));
        libusb_close(handle);
        // The test of source patterns also takes its product ids from 0x4100 up, so a device left
        // plugged in here could be found in its place.
        emulator_->disconnect(device);
    }

    void sink_records_blocks_in_order() {
        DeviceSpec described =
            device_with(0x4007, {endpoint(0x01, TransferType::Bulk, 512, Behaviour::Sink)});
        // Keeping the written data is optional, and `written_blocks` below depends on it.
        described.record_writes = true;
        const DeviceId device = emulator_->add_device(described);
        libusb_device_handle* handle = open_claimed(described.product_id);
        QVERIFY(handle);
        std::vector<std::vector<uint8_t>> sent;
        // One byte, less than a packet, eight packets, and exactly one packet: each has to come
        // back as one block, however many packets it took.
        for (int size : {1, 64, 4096, 512}) {
            std::vector<uint8_t> block(size_t(size), static_cast<uint8_t>(size));
            // The fill value alone cannot tell all blocks apart, since 4096 and 512 both become 0
            // in a byte. The first byte therefore carries the block's number.
            block[0] = static_cast<uint8_t>(sent.size());
            int moved = 0;
            QCOMPARE(libusb_bulk_transfer(handle, 0x01, block.data(), size, &moved, 500), 0);
            QCOMPARE(moved, size);
            sent.push_back(block);
        }
        QVERIFY(emulator_->written_blocks(device, 0x01) == sent);
        // Counted by transfer and not by packet: the 4096-byte write is eight packets of 512 and
        // adds one.
        QCOMPARE(emulator_->transfer_count(device, 0x01), uint64_t(4));
        QCOMPARE(emulator_->byte_count(device, 0x01), uint64_t(1 + 64 + 4096 + 512));
        QCOMPARE(emulator_->claim_count(device), uint64_t(1));
        libusb_close(handle);
    }

    void source_patterns_data() {
        // Passed as an int, since `SourcePattern` is not declared as a metatype in this file. The
        // expected byte at position p is p % packet % modulus; the counter uses 256 twice, which
        // makes the first step the whole pattern.
        QTest::addColumn<int>("pattern");
        QTest::addColumn<int>("packet"); // the period of the inner modulus
        QTest::addColumn<int>("modulus");
        QTest::newRow("counter") << int(SourcePattern::Counter) << 256 << 256;
        // The kernel's source: byte i of every max packet is i mod 63.
        QTest::newRow("mod 63 per packet") << int(SourcePattern::Mod63) << 512 << 63;
    }
    void source_patterns() {
        QFETCH(int, pattern);
        QFETCH(int, packet);
        QFETCH(int, modulus);
        const DeviceSpec described = device_with(
            uint16_t(0x4100 + pattern),
            {endpoint(0x81, TransferType::Bulk, 512, Behaviour::Source, SourcePattern(pattern))});
        emulator_->add_device(described);
        libusb_device_handle* handle = open_claimed(described.product_id);
        QVERIFY(handle);
        // The stream continues across transfers.
        std::vector<unsigned char> in(700);
        // The second round shows that the position carries on from 700, not from the next packet
        // boundary. Its first byte is 700 % 256 = 188 for the counter, and 700 % 512 % 63 = 188 %
        // 63 = 62 for the other pattern.
        for (int round = 0; round < 2; ++round) {
            int moved = 0;
            QCOMPARE(libusb_bulk_transfer(handle, 0x81, in.data(), 700, &moved, 500), 0);
            QCOMPARE(moved, 700);
            for (int i = 0; i < 700; ++i)
                QCOMPARE(int(in[size_t(i)]), (round * 700 + i) % packet % modulus);
        }
        libusb_close(handle);
    }

    // A checking sink takes data that follows its pattern (mod63 by its own
    // packet, counter over everything it took); the write that carries a
    // wrong byte completes, and then the endpoint is halted: the next stalls.
    void checking_sink_halts_on_a_wrong_byte_data() {
        QTest::addColumn<int>("pattern");
        QTest::addColumn<int>("packet");
        QTest::addColumn<int>("write_size");
        QTest::addColumn<int>("cut");       // mod63: the packet the data follows
        QTest::addColumn<bool>("restarts"); // counter: each write starts at 0
        QTest::addColumn<int>("refused");   // the write with the wrong byte, or 0
        const int mod63 = int(SourcePattern::Mod63);
        const int counter = int(SourcePattern::Counter);
        // The sink expects byte i of each 1024-byte packet to be i % 63. Data cut for 512 starts
        // again with 0 at byte 512, where 512 % 63 = 8 is due, so the second row goes wrong within
        // its first write.
        QTest::newRow("mod63 by its own packet") << mod63 << 1024 << 2048 << 1024 << false << 0;
        QTest::newRow("mod63 cut for 512 at 1024") << mod63 << 1024 << 2048 << 512 << false << 1;
        // The counter runs over both writes: the second has to begin with 700 % 256 = 188. In the
        // restarted row it begins with 0, so write 2 carries the wrong byte, and since no third
        // write follows, the halt shows in `is_halted` alone.
        QTest::newRow("counter carried on") << counter << 512 << 700 << 0 << false << 0;
        QTest::newRow("counter restarted") << counter << 512 << 700 << 0 << true << 2;
    }
    void checking_sink_halts_on_a_wrong_byte() {
        QFETCH(int, pattern);
        QFETCH(int, packet);
        QFETCH(int, write_size);
        QFETCH(int, cut);
        QFETCH(bool, restarts);
        QFETCH(int, refused);
        EndpointSpec sink = endpoint(0x01, TransferType::Bulk, uint16_t(packet), Behaviour::Sink,
                                     SourcePattern(pattern));
        sink.checks_pattern = true;
        static uint16_t product_id = 0x4200; // one device a row, all plugged in
        DeviceSpec described = device_with(product_id++, {sink});
        // Bulk packets of 1024 bytes exist at SuperSpeed; at high speed a bulk packet is 512.
        described.speed = packet == 1024 ? Speed::Super : Speed::High;
        const DeviceId device = emulator_->add_device(described);
        libusb_device_handle* handle = open_claimed(described.product_id);
        QVERIFY(handle);
        int offset = 0;
        for (int write = 1; write <= 2; ++write) {
            std::vector<unsigned char> data(size_t(write_size), 0);
            // `cut` is 0 in the counter rows, but the modulo with it is evaluated for the mod63
            // pattern alone, so there is no division by zero.
            for (int i = 0; i < write_size; ++i)
                data[size_t(i)] = pattern == int(SourcePattern::Mod63)
                                      ? uint8_t(i % cut % 63)
                                      : uint8_t(restarts ? i : offset + i);
            offset += write_size;
            int moved = 0;
            // The write with the wrong byte still returns 0, and the stall meets the ones after
            // it. With `refused` at 1, write 1 succeeds and write 2 gets the pipe error; with 0,
            // both succeed.
            QCOMPARE(libusb_bulk_transfer(handle, 0x01, data.data(), write_size, &moved, 500),
                     refused && write > refused ? int(LIBUSB_ERROR_PIPE) : 0);
        }
        QCOMPARE(emulator_->is_halted(device, 0x01), refused != 0);
        libusb_close(handle);
    }

    // Firmware whose configuration descriptor changed after enumeration:
    // endpoint 0 answers the edited bytes, libusb's copy stays as enumerated.
    void configuration_on_the_wire_differs_from_enumeration() {
        DeviceSpec described = DeviceSpec::default_loopback();
        described.product_id = 0x4300;
        // Pairs of byte offset and new value. Bytes 2 and 3 are the total length, and byte 9 is
        // the length field of the interface descriptor, which follows the 9-byte configuration
        // descriptor. Offset 500 lies outside the descriptor and must not disturb the answer.
        described.wire_config_edits = {{2, 0}, {3, 0}, {9, 5}, {500, 1}};
        described.wire_config_length = 20;
        emulator_->add_device(described);
        libusb_device_handle* handle = open_claimed(described.product_id);
        QVERIFY(handle);
        std::vector<unsigned char> wire(255);
        // Goes to endpoint 0, so it sees the edits. The buffer has room for 255 bytes, and the
        // reply stops at the 20 that were set above, in the middle of the first endpoint's
        // descriptor.
        QCOMPARE(libusb_get_descriptor(handle, LIBUSB_DT_CONFIG, 0, wire.data(), 255), 20);
        QCOMPARE(int(wire[2] | wire[3] << 8), 0);
        QCOMPARE(int(wire[9]), 5);
        libusb_config_descriptor* config = nullptr;
        QCOMPARE(libusb_get_config_descriptor(libusb_get_device(handle), 0, &config), 0);
        // The length as enumerated: 9 for the configuration, 9 for the interface and 7 for each of
        // two endpoints make 32.
        QCOMPARE(int(config->wTotalLength), 32);
        QCOMPARE(int(config->interface[0].altsetting[0].bNumEndpoints), 2);
        libusb_free_config_descriptor(config);
        libusb_close(handle);
    }

    // Isochronous packets lost on the way: each one ends failed with nothing
    // in it while the others of its transfer carry their data, and the source
    // goes on counting past it, as a device sends each interval's data whether
    // or not the host takes it.
    void isochronous_packets_are_lost_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("transfer");
        QTest::addColumn<int>("value");
        QTest::addColumn<std::vector<int>>("lost"); // of 12 packets in 3 transfers
        // Transfer 0 ties the loss to no single transfer: with a value of 3, the third packet of
        // each three is lost, counted on across transfers. Numbered from 0, those are 2, 5, 8 and
        // 11.
        QTest::newRow("every third")
            << int(FaultKind::LosesPackets) << 0 << 3 << std::vector<int>{2, 5, 8, 11};
        // For a burst, `transfer` counts from 1 and names where it starts, and `value` is its
        // length in packets: here the first three of the first transfer.
        QTest::newRow("burst within a transfer")
            << int(FaultKind::LosesBurst) << 1 << 3 << std::vector<int>{0, 1, 2};
        // The second transfer starts at packet 4, and six packets from there reach 9. The burst
        // thus takes the whole second transfer and the first two packets of the third.
        QTest::newRow("burst across transfers")
            << int(FaultKind::LosesBurst) << 2 << 6 << std::vector<int>{4, 5, 6, 7, 8, 9};
    }

    void isochronous_packets_are_lost() {
        QFETCH(int, kind);
        QFETCH(int, transfer);
        QFETCH(int, value);
        QFETCH(std::vector<int>, lost);
        DeviceSpec described = device_with(
            0x4009, {endpoint(0x82, TransferType::Isochronous, 192, Behaviour::Source)});
        described.speed = Speed::Full;
        const DeviceId device = emulator_->add_device(described);
        emulator_->add_fault(
            device, Fault{0x82, uint64_t(transfer), static_cast<FaultKind>(kind), uint64_t(value)});
        libusb_device_handle* handle = open_claimed(described.product_id);
        QVERIFY(handle);
        const int packets = 4;
        std::vector<unsigned char> buffer(packets * 192);
        // The packet count given here fixes how many packet descriptors the transfer has room for,
        // so it must match the count used when filling it. One transfer is used three times in
        // turn, which is allowed once its callback has run.
        libusb_transfer* iso = libusb_alloc_transfer(packets);
        for (int t = 0; t < 3; ++t) {
            bool done = false;
            libusb_fill_iso_transfer(iso, handle, 0x82, buffer.data(), int(buffer.size()), packets,
                                     on_transfer_done, &done, 1000);
            // Has to follow the fill, which sets the number of packets that this goes through.
            libusb_set_iso_packet_lengths(iso, 192);
            QCOMPARE(libusb_submit_transfer(iso), 0);
            while (!done)
                QCOMPARE(libusb_handle_events_completed(ctx_, nullptr), 0);
            // Lost packets do not fail the transfer. It completes as a whole, and the losses stand
            // in the packet descriptors.
            QCOMPARE(int(iso->status), int(LIBUSB_TRANSFER_COMPLETED));
            for (int i = 0; i < packets; ++i) {
                // Packet number over the three transfers, the numbering used by the `lost` column:
                // packet 2 of the second transfer is 1 * 4 + 2 = 6.
                const int number = t * packets + i;
                const libusb_iso_packet_descriptor& packet = iso->iso_packet_desc[i];
                if (std::find(lost.begin(), lost.end(), number) != lost.end()) {
                    QCOMPARE(int(packet.status), int(LIBUSB_TRANSFER_ERROR));
                    QCOMPARE(int(packet.actual_length), 0);
                    continue;
                }
                QCOMPARE(int(packet.status), int(LIBUSB_TRANSFER_COMPLETED));
                QCOMPARE(int(packet.actual_length), 192);
                const unsigned char* data =
                    libusb_get_iso_packet_buffer_simple(iso, static_cast<unsigned>(i));
                // The source's position counts lost packets as sent. In the row that loses every
                // third, packet 3 follows a lost one and still has (3 * 192 + 5) % 256 = 69 at
                // byte 5; a source that paused for the loss would be 192 behind.
                QCOMPARE(int(data[5]), (number * 192 + 5) % 256);
            }
        }
        libusb_free_transfer(iso);
        libusb_close(handle);
    }

    void interrupt_and_isochronous() {
        DeviceSpec described = device_with(
            0x4008, {endpoint(0x83, TransferType::Interrupt, 64, Behaviour::Source),
                     endpoint(0x82, TransferType::Isochronous, 192, Behaviour::Source)});
        described.speed = Speed::Full;
        const DeviceId device = emulator_->add_device(described);
        libusb_device_handle* handle = open_claimed(described.product_id);
        QVERIFY(handle);

        unsigned char report[64];
        int moved = 0;
        QCOMPARE(libusb_interrupt_transfer(handle, 0x83, report, 64, &moved, 500), 0);
        QCOMPARE(moved, 64);
        // The counter starts at 0 with the first transfer, so the last byte of a 64-byte report is
        // 63.
        QCOMPARE(int(report[63]), 63);

        const int packets = 4;
        std::vector<unsigned char> buffer(packets * 192);
        bool done = false;
        libusb_transfer* transfer = libusb_alloc_transfer(packets);
        libusb_fill_iso_transfer(transfer, handle, 0x82, buffer.data(), int(buffer.size()), packets,
                                 on_transfer_done, &done, 1000);
        libusb_set_iso_packet_lengths(transfer, 192);
        QCOMPARE(libusb_submit_transfer(transfer), 0);
        while (!done)
            QCOMPARE(libusb_handle_events_completed(ctx_, nullptr), 0);
        QCOMPARE(int(transfer->status), int(LIBUSB_TRANSFER_COMPLETED));
        for (int i = 0; i < packets; ++i) {
            QCOMPARE(int(transfer->iso_packet_desc[i].status), int(LIBUSB_TRANSFER_COMPLETED));
            QCOMPARE(int(transfer->iso_packet_desc[i].actual_length), 192);
        }
        // 586 % 256 = 74. The isochronous endpoint counts from its own zero: the 64 bytes read
        // from the interrupt endpoint have not moved it.
        QCOMPARE(int(buffer[192 * 3 + 10]), (192 * 3 + 10) % 256);
        libusb_free_transfer(transfer);
        // Four packets, but one transfer.
        QCOMPARE(emulator_->transfer_count(device, 0x82), uint64_t(1));
        libusb_close(handle);
    }

    void super_speed_descriptors() {
        DeviceSpec described = DeviceSpec::default_loopback();
        described.product_id = 0x4009;
        described.speed = Speed::Super;
        emulator_->add_device(described);
        libusb_device* listed = find(described.product_id);
        QVERIFY(listed);
        QCOMPARE(libusb_get_device_speed(listed), int(LIBUSB_SPEED_SUPER));
        libusb_device_descriptor desc{};
        QCOMPARE(libusb_get_device_descriptor(listed, &desc), 0);
        QCOMPARE(int(desc.bcdUSB), 0x0300);
        libusb_config_descriptor* config = nullptr;
        QCOMPARE(libusb_get_config_descriptor(listed, 0, &config), 0);
        // Refers into the configuration's memory, so the configuration may be freed only after the
        // last use of it.
        const libusb_endpoint_descriptor& in = config->interface[0].altsetting[0].endpoint[1];
        // The speed does not alter the packet size of the description: the default's 512 goes into
        // the descriptor as it stands.
        QCOMPARE(int(in.wMaxPacketSize), 512);
        libusb_ss_endpoint_companion_descriptor* companion = nullptr;
        // Succeeds only if the endpoint is followed by a companion descriptor, which SuperSpeed
        // adds. A maximum burst of 0 in it means one packet at a time.
        QCOMPARE(libusb_get_ss_endpoint_companion_descriptor(ctx_, &in, &companion), 0);
        QCOMPARE(int(companion->bMaxBurst), 0);
        libusb_free_ss_endpoint_companion_descriptor(companion);
        libusb_free_config_descriptor(config);
        libusb_unref_device(listed);
    }

    // The link model is a ceiling: data cannot move faster than the rate, and every
    // transfer pays the latency.
    void link_model_slows_transfers() {
        DeviceSpec described =
            device_with(0x400a, {endpoint(0x01, TransferType::Bulk, 512, Behaviour::Sink)});
        // 100000 bytes at this rate take 100 ms, and the latency adds 20 ms, which gives the bound
        // of 120 ms below. Both checks are lower bounds, so a slow machine cannot fail them.
        described.rate_bytes_per_second = 1000000;
        described.latency_microseconds = 20000;
        emulator_->add_device(described);
        libusb_device_handle* handle = open_claimed(described.product_id);
        QVERIFY(handle);
        std::vector<unsigned char> block(100000);
        int moved = 0;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, block.data(), int(block.size()), &moved, 2000),
                 0);
        QVERIFY2(timer.elapsed() >= 100 + 20, qPrintable(QString::number(timer.elapsed())));
        timer.restart();
        // One byte takes next to no link time, so these five writes measure the latency alone: 5 *
        // 20 = 100 ms.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(libusb_bulk_transfer(handle, 0x01, block.data(), 1, &moved, 2000), 0);
        QVERIFY2(timer.elapsed() >= 5 * 20, qPrintable(QString::number(timer.elapsed())));
        libusb_close(handle);
    }

    // A full- or high-speed bus is half-duplex: a read waits while a long write
    // holds the link. SuperSpeed has wires each way, so the read goes past it. The
    // write takes a second of link time, so the order cannot come from noise.
    void link_directions_share_the_rate_up_to_high_speed_data() {
        QTest::addColumn<Speed>("speed");
        QTest::addColumn<bool>("read_waits_for_write");
        QTest::newRow("high speed: one bus") << Speed::High << true;
        QTest::newRow("SuperSpeed: a link each way") << Speed::Super << false;
    }
    void link_directions_share_the_rate_up_to_high_speed() {
        QFETCH(Speed, speed);
        QFETCH(bool, read_waits_for_write);
        // The bulk packet size that belongs to each speed; the read below asks for exactly one
        // such packet.
        const uint16_t packet = speed == Speed::Super ? 1024 : 512;
        DeviceSpec described =
            device_with(speed == Speed::Super ? 0x400c : 0x400b,
                        {endpoint(0x01, TransferType::Bulk, packet, Behaviour::Sink),
                         endpoint(0x82, TransferType::Bulk, packet, Behaviour::Source)});
        described.speed = speed;
        // The 100000-byte write takes 1 s at this rate, while the read needs about 5 ms for 512
        // bytes or 10 ms for 1024.
        described.rate_bytes_per_second = 100000;
        const DeviceId device = emulator_->add_device(described);
        libusb_device_handle* handle = open_claimed(described.product_id);
        QVERIFY(handle);

        std::vector<uint8_t> finished;
        // Notes the endpoint of each transfer as it completes, so `finished` holds the order of
        // completion. It captures nothing, because libusb takes a plain function pointer; the
        // vector comes in through `user_data`.
        const auto record = [](libusb_transfer* transfer) {
            static_cast<std::vector<uint8_t>*>(transfer->user_data)->push_back(transfer->endpoint);
        };
        std::vector<unsigned char> written(100000), read(packet);
        libusb_transfer* write = libusb_alloc_transfer(0);
        libusb_transfer* reading = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(write, handle, 0x01, written.data(), int(written.size()), record,
                                  &finished, 5000);
        libusb_fill_bulk_transfer(reading, handle, 0x82, read.data(), int(read.size()), record,
                                  &finished, 5000);
        // The write has to go first. On the shared bus it then holds the link for its second and
        // the read comes after it; with a link each way the later read finishes first.
        QCOMPARE(libusb_submit_transfer(write), 0);
        QCOMPARE(libusb_submit_transfer(reading), 0);
        while (finished.size() < 2)
            QCOMPARE(libusb_handle_events_completed(ctx_, nullptr), 0);
        QCOMPARE(int(write->status), int(LIBUSB_TRANSFER_COMPLETED));
        QCOMPARE(int(reading->status), int(LIBUSB_TRANSFER_COMPLETED));
        const std::vector<uint8_t> expected = read_waits_for_write
                                                  ? std::vector<uint8_t>{0x01, 0x82}
                                                  : std::vector<uint8_t>{0x82, 0x01};
        QCOMPARE(finished, expected);
        libusb_free_transfer(write);
        libusb_free_transfer(reading);
        libusb_close(handle);
        emulator_->disconnect(device);
    }

    // Transfers on the wire when the host cancels them, newest first, come back
    // with the bytes that went, in the order those bytes left the device: the
    // stream a host reassembles from them is the device's, not reversed.
    void cancelled_transfers_keep_the_stream_in_order() {
        // Four reads of 4096 bytes take the 16384 bytes that the FIFO is sized for, so each read
        // has its data waiting and link time alone decides how far it gets.
        constexpr int kReads = 4;
        constexpr int kLength = 4096;
        DeviceSpec described = DeviceSpec::default_loopback();
        described.product_id = 0x400d;
        described.fifo_capacity = kReads * kLength;
        described.rate_bytes_per_second = 100000; // 41 ms of link time for each read
        const DeviceId device = emulator_->add_device(described);
        libusb_device_handle* handle = open_claimed(described.product_id);
        QVERIFY(handle);
        std::vector<unsigned char> stream(kReads * kLength);
        // This pattern repeats after 768 bytes, and 4096 is not a multiple of that, so two
        // neighbouring reads that changed places would not match the stream.
        for (size_t i = 0; i < stream.size(); ++i)
            stream[i] = static_cast<unsigned char>(i * 7 / 3); // no period of a packet
        int moved = 0;
        QCOMPARE(
            libusb_bulk_transfer(handle, 0x01, stream.data(), int(stream.size()), &moved, 5000), 0);

        std::vector<libusb_transfer*> finished;
        const auto record = [](libusb_transfer* transfer) {
            static_cast<std::vector<libusb_transfer*>*>(transfer->user_data)->push_back(transfer);
        };
        std::vector<std::vector<unsigned char>> buffers(kReads,
                                                        std::vector<unsigned char>(kLength));
        std::vector<libusb_transfer*> reads;
        for (auto& buffer : buffers) {
            reads.push_back(libusb_alloc_transfer(0));
            libusb_fill_bulk_transfer(reads.back(), handle, 0x81, buffer.data(), kLength, record,
                                      &finished, 5000);
            QCOMPARE(libusb_submit_transfer(reads.back()), 0);
        }
        // Cancelling from the back is the hard case: a device that handed out its bytes as the
        // cancellations came in would give the first bytes of the stream to the last read.
        for (auto it = reads.rbegin(); it != reads.rend(); ++it)
            libusb_cancel_transfer(*it); // may find one done already
        while (finished.size() < reads.size())
            QCOMPARE(libusb_handle_events_completed(ctx_, nullptr), 0);

        std::vector<unsigned char> received;
        // Joined in the order of completion and not of submission, since that is how a host puts
        // the stream together. `actual_length` may be anything from 0 to the full 4096.
        for (libusb_transfer* transfer : finished)
            received.insert(received.end(), transfer->buffer,
                            transfer->buffer + transfer->actual_length);
        QVERIFY(received.size() >= size_t(2 * kLength)); // more than one came back with data
        // What the device counts as sent is what arrived: no bytes were taken from the FIFO and
        // then lost with a cancelled read.
        QCOMPARE(uint64_t(received.size()), emulator_->byte_count(device, 0x81));
        QVERIFY2(std::equal(received.begin(), received.end(), stream.begin()),
                 "the stream came back out of order");
        for (libusb_transfer* transfer : reads)
            libusb_free_transfer(transfer);
        libusb_close(handle);
        emulator_->disconnect(device);
    }

private:
    // The caller owns the reference that comes back and has to unref it; null means that the
    // device is not listed.
    libusb_device* find(uint16_t product_id) { return find_listed_device(ctx_, product_id); }
    // Asks libusb for its list anew on each call, so it can be polled while a device goes or
    // returns.
    bool is_listed(uint16_t product_id) {
        libusb_device* device = find(product_id);
        if (device)
            libusb_unref_device(device);
        return device != nullptr;
    }
    // A bulk write of `length` bytes to 0x01, ended with a zero-length packet
    // when asked (which libusb's synchronous call cannot do). True when the
    // device took all of it.
    bool write_to_loop(libusb_device_handle* handle, unsigned char* data, int length,
                       bool zero_packet) {
        bool done = false;
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(transfer, handle, 0x01, data, length, on_transfer_done, &done,
                                  5000);
        // libusb adds the packet only when the length is a multiple of the packet size. The flag
        // has to be set before the transfer is submitted.
        if (zero_packet)
            transfer->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;
        // A refused submission gets no callback. `took_all` then keeps the loop below from waiting
        // for one, and false is returned.
        bool took_all = libusb_submit_transfer(transfer) == 0;
        while (took_all && !done)
            libusb_handle_events_completed(ctx_, nullptr);
        took_all = took_all && transfer->status == LIBUSB_TRANSFER_COMPLETED &&
                   transfer->actual_length == length;
        libusb_free_transfer(transfer);
        return took_all;
    }

    // Opens the listed device and claims interface 0, which the tests' endpoints belong to. Each
    // failure gives null with nothing left open, so callers need one check; on success they have
    // to close the handle.
    libusb_device_handle* open_claimed(uint16_t product_id) {
        libusb_device* device = find(product_id);
        libusb_device_handle* handle = nullptr;
        if (!device)
            return nullptr;
        const int opened = libusb_open(device, &handle);
        // An open handle holds its own reference to the device, so the one from the lookup can go
        // whether or not the open succeeded.
        libusb_unref_device(device);
        if (opened != 0)
            return nullptr;
        if (libusb_claim_interface(handle, 0) != 0) {
            libusb_close(handle);
            return nullptr;
        }
        return handle;
    }

    std::unique_ptr<Emulator> emulator_;
    libusb_context* ctx_ = nullptr;
    // Next product id for the rows of the packetised test, which plugs in a device for each.
    uint16_t next_loop_id_ = 0x4100;
};

// Runs the tests with a plain core application, so they need no display.
QTEST_GUILESS_MAIN(DeviceTest)
#include "tst_devices.moc"
