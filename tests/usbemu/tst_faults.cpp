// SPDX-License-Identifier: GPL-3.0-or-later
// Every fault of the emulator, seen through the real libusb: the error code and text
// a 512-byte read (1000 ms time-out) gets, and that the emulator keeps working after.
#include "tests/usbemu/listeddevice.h"
#include "tests/usbemu/usbemu.h"

#include <libusb.h>

#include <QElapsedTimer>
#include <QtTest>

using namespace usbemu;

namespace {

enum Setup {
    ReadFault,       // `kind` on the first read from 0x81
    OpenRefused,     // the node refuses to open
    InterfaceBusy,   // another program holds interface 0
    UnpluggedBefore, // the device is gone before the read is submitted
};

std::vector<unsigned char> pattern(size_t size, unsigned seed) {
    std::vector<unsigned char> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<unsigned char>(i * 13 + seed);
    return data;
}

// How the host gets a halted endpoint going again.
enum Recovery { ClearHalt, SetInterface, SetConfiguration };

// The default loopback pair plus IN 0x82, which produces data whatever happens to the pair.
DeviceSpec loopback_with_source(uint16_t product_id) {
    DeviceSpec described = DeviceSpec::default_loopback();
    described.product_id = product_id;
    EndpointSpec source;
    source.address = 0x82;
    source.behaviour = Behaviour::Source;
    described.configs[0].interfaces[0].alt_settings[0].endpoints.push_back(source);
    return described;
}

// One 512-byte transfer in the endpoint's direction.
int transfer512(libusb_device_handle* handle, uint8_t endpoint, unsigned seed) {
    std::vector<unsigned char> data =
        endpoint & LIBUSB_ENDPOINT_IN ? std::vector<unsigned char>(512) : pattern(512, seed);
    int moved = 0;
    return libusb_bulk_transfer(handle, endpoint, data.data(), 512, &moved, 1000);
}

// Writes 512 bytes and reads them back through the loopback pair.
bool round_trip(libusb_device_handle* handle, unsigned seed) {
    auto sent = pattern(512, seed);
    std::vector<unsigned char> received(512);
    int moved = 0;
    return libusb_bulk_transfer(handle, 0x01, sent.data(), 512, &moved, 1000) == 0 &&
           libusb_bulk_transfer(handle, 0x81, received.data(), 512, &moved, 1000) == 0 &&
           received == sent;
}

// A handle on a device with interface 0 claimed; closing it unplugs the device.
struct Session {
    Emulator* emulator = nullptr;
    DeviceId device = 0;
    libusb_device_handle* handle = nullptr;
    ~Session() {
        if (handle)
            libusb_close(handle);
        if (emulator)
            emulator->disconnect(device);
    }
};

} // namespace

class FaultTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        emulator_ = std::make_unique<Emulator>();
        base_ = emulator_->add_device(DeviceSpec::default_loopback());
        QCOMPARE(libusb_init(&ctx_), 0);
    }
    void cleanupTestCase() {
        libusb_exit(ctx_);
        emulator_.reset();
    }

    void fault_through_libusb_data() {
        QTest::addColumn<int>("setup");
        QTest::addColumn<int>("kind");
        QTest::addColumn<qulonglong>("value");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("length");

        const int none = -1;
        QTest::newRow("short") << int(ReadFault) << int(FaultKind::Short) << 100ull << 0
                               << "Success" << 100;
        QTest::newRow("corrupt") << int(ReadFault) << int(FaultKind::Corrupt) << 17ull << 0
                                 << "Success" << 512;
        // libusb takes the device's count as it is: the caller has to check it.
        QTest::newRow("overlong") << int(ReadFault) << int(FaultKind::Overlong) << 64ull << 0
                                  << "Success" << 576;
        QTest::newRow("no completion") << int(ReadFault) << int(FaultKind::NoCompletion) << 0ull
                                       << int(LIBUSB_ERROR_TIMEOUT) << "Operation timed out" << 0;
        QTest::newRow("stall") << int(ReadFault) << int(FaultKind::Stall) << 0ull
                               << int(LIBUSB_ERROR_PIPE) << "Pipe error" << 0;
        QTest::newRow("overflow") << int(ReadFault) << int(FaultKind::Overflow) << 0ull
                                  << int(LIBUSB_ERROR_OVERFLOW) << "Overflow" << 0;
        QTest::newRow("protocol") << int(ReadFault) << int(FaultKind::Protocol) << 0ull
                                  << int(LIBUSB_ERROR_IO) << "Input/Output Error" << 0;
        QTest::newRow("disconnect at transfer")
            << int(ReadFault) << int(FaultKind::Disconnect) << 0ull << int(LIBUSB_ERROR_NO_DEVICE)
            << "No such device (it may have been disconnected)" << 0;
        QTest::newRow("unplugged before submit")
            << int(UnpluggedBefore) << none << 0ull << int(LIBUSB_ERROR_NO_DEVICE)
            << "No such device (it may have been disconnected)" << 0;
        QTest::newRow("open refused")
            << int(OpenRefused) << none << 0ull << int(LIBUSB_ERROR_ACCESS)
            << "Access denied (insufficient permissions)" << 0;
        QTest::newRow("interface busy")
            << int(InterfaceBusy) << none << 0ull << int(LIBUSB_ERROR_BUSY) << "Resource busy" << 0;
    }

    // A write can be given a count beyond what it sent, as a read can: libusb
    // passes it on, and the device took only what was sent.
    void overlong_write_reports_more_than_was_sent() {
        DeviceSpec described = DeviceSpec::default_loopback();
        described.product_id = next_product_id_++;
        const DeviceId device = emulator_->add_device(described);
        libusb_device_handle* handle = nullptr;
        libusb_device* target = find(described.product_id);
        QVERIFY(target);
        QCOMPARE(libusb_open(target, &handle), 0);
        libusb_unref_device(target);
        Session session{emulator_.get(), device, handle};
        QCOMPARE(libusb_claim_interface(handle, 0), 0);
        emulator_->add_fault(device, Fault{0x01, 1, FaultKind::Overlong, 64});
        auto sent = pattern(512, 9);
        int moved = 0;
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, sent.data(), 512, &moved, 1000), 0);
        QCOMPARE(moved, 576);
        std::vector<unsigned char> received(1024);
        QCOMPARE(libusb_bulk_transfer(handle, 0x81, received.data(), 1024, &moved, 1000), 0);
        QCOMPARE(moved, 512);
        QVERIFY(std::equal(sent.begin(), sent.end(), received.begin()));
    }

    // "No such device" from a transfer of a board that never left: the
    // device stays listed, endpoint 0 answers, and the next transfer works.
    void no_device_fault_leaves_the_device_there() {
        DeviceSpec described = DeviceSpec::default_loopback();
        described.product_id = next_product_id_++;
        const DeviceId device = emulator_->add_device(described);
        libusb_device_handle* handle = nullptr;
        libusb_device* target = find(described.product_id);
        QVERIFY(target);
        QCOMPARE(libusb_open(target, &handle), 0);
        libusb_unref_device(target);
        Session session{emulator_.get(), device, handle};
        QCOMPARE(libusb_claim_interface(handle, 0), 0);
        emulator_->add_fault(device, Fault{0x01, 1, FaultKind::NoDevice, 0});
        auto sent = pattern(512, 3);
        int moved = 0;
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, sent.data(), 512, &moved, 1000),
                 int(LIBUSB_ERROR_NO_DEVICE));
        unsigned char status[2] = {0xff, 0xff};
        QCOMPARE(libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0,
                                         0, status, 2, 1000),
                 2);
        QVERIFY(find(described.product_id, true));
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, sent.data(), 512, &moved, 1000), 0);
        QCOMPARE(moved, 512);
    }

    // A string table of the firmware's own: endpoint 0 answers the bytes
    // given, whatever the string it describes.
    void wire_strings_replace_what_endpoint_0_answers() {
        DeviceSpec described = DeviceSpec::default_loopback();
        described.product_id = next_product_id_++;
        described.wire_strings[2] = {5, 3, 'a', 0, 'b'};
        const DeviceId device = emulator_->add_device(described);
        libusb_device_handle* handle = nullptr;
        libusb_device* target = find(described.product_id);
        QVERIFY(target);
        QCOMPARE(libusb_open(target, &handle), 0);
        libusb_unref_device(target);
        Session session{emulator_.get(), device, handle};
        unsigned char reply[255] = {};
        QCOMPARE(libusb_get_string_descriptor(handle, 2, 0x0409, reply, sizeof reply), 5);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(reply), 5),
                 QByteArray("\x05\x03\x61\x00\x62", 5));
        QVERIFY(libusb_get_string_descriptor(handle, 1, 0x0409, reply, sizeof reply) > 2);
        QCOMPARE(int(reply[1]), int(LIBUSB_DT_STRING));
    }

    void fault_through_libusb() {
        QFETCH(int, setup);
        QFETCH(int, kind);
        QFETCH(qulonglong, value);
        QFETCH(int, error);
        QFETCH(QString, text);
        QFETCH(int, length);

        DeviceSpec described = DeviceSpec::default_loopback();
        described.product_id = next_product_id_++;
        const DeviceId device = emulator_->add_device(described);
        if (setup == OpenRefused)
            emulator_->set_open_refused(device, true);
        if (setup == InterfaceBusy)
            emulator_->set_interface_busy(device, 0, true);

        libusb_device* target = find(described.product_id);
        QVERIFY(target);
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(target, &handle);
        libusb_unref_device(target);
        if (setup == OpenRefused) {
            QCOMPARE(opened, error);
            QCOMPARE(QString(libusb_strerror(opened)), text);
            emulator_->set_open_refused(device, false);
            QCOMPARE(libusb_open(find(described.product_id, true), &handle), 0);
            libusb_close(handle);
            emulator_->disconnect(device);
            return;
        }
        QCOMPARE(opened, 0);
        const int claimed = libusb_claim_interface(handle, 0);
        if (setup == InterfaceBusy) {
            QCOMPARE(claimed, error);
            QCOMPARE(QString(libusb_strerror(claimed)), text);
            emulator_->set_interface_busy(device, 0, false);
            QCOMPARE(libusb_claim_interface(handle, 0), 0);
            libusb_close(handle);
            emulator_->disconnect(device);
            return;
        }
        QCOMPARE(claimed, 0);

        const auto sent = pattern(512, 5);
        int moved = 0;
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, const_cast<unsigned char*>(sent.data()), 512,
                                      &moved, 1000),
                 0);
        if (setup == ReadFault)
            emulator_->add_fault(device, Fault{0x81, 1, FaultKind(kind), value});
        if (setup == UnpluggedBefore)
            emulator_->disconnect(device);

        // Guard bytes after the 512 the host offers: an overlong answer must not reach them.
        std::vector<unsigned char> received(512 + 64, 0xa5);
        moved = 0; // libusb leaves it alone when the submission itself fails
        QElapsedTimer timer;
        timer.start();
        const int result = libusb_bulk_transfer(handle, 0x81, received.data(), 512, &moved, 1000);
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(result, error);
        QCOMPARE(QString(libusb_strerror(result)), text);
        QCOMPARE(moved, length);
        QVERIFY(std::all_of(received.begin() + 512, received.end(),
                            [](unsigned char c) { return c == 0xa5; }));
        if (result == 0) {
            for (int i = 0; i < std::min(length, 512); ++i) {
                const bool corrupted = kind == int(FaultKind::Corrupt) && quint64(i) == value;
                QCOMPARE(received[size_t(i)], corrupted
                                                  ? static_cast<unsigned char>(~sent[size_t(i)])
                                                  : sent[size_t(i)]);
            }
        }
        if (error == LIBUSB_ERROR_TIMEOUT)
            QVERIFY2(elapsed >= 990, qPrintable(QString::number(elapsed)));
        if (error == LIBUSB_ERROR_NO_DEVICE) {
            // Later calls fail the same way and the device has left the list.
            QCOMPARE(libusb_bulk_transfer(handle, 0x01, const_cast<unsigned char*>(sent.data()),
                                          512, &moved, 1000),
                     int(LIBUSB_ERROR_NO_DEVICE));
            QVERIFY(!find(described.product_id));
        }
        libusb_close(handle);
        emulator_->disconnect(device);
    }

    // After every fault the emulator still serves a healthy device.
    void cleanup() {
        libusb_device_handle* handle = libusb_open_device_with_vid_pid(ctx_, 0x04b4, 0x00f0);
        QVERIFY(handle);
        QCOMPARE(libusb_claim_interface(handle, 0), 0);
        auto sent = pattern(512, 9);
        std::vector<unsigned char> received(512);
        int moved = 0;
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, sent.data(), 512, &moved, 1000), 0);
        QCOMPARE(libusb_bulk_transfer(handle, 0x81, received.data(), 512, &moved, 1000), 0);
        QVERIFY(received == sent);
        libusb_close(handle);
    }

    // A stall halts the endpoint: the transfers after the faulty one fail too, until the
    // host clears the halt in one of the three ways a device honours. Another endpoint
    // keeps working meanwhile, and the data path is intact afterwards.
    void halt_stays_until_cleared_data() {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<int>("recovery");
        for (int endpoint : {0x81, 0x01}) {
            const char* direction = endpoint == 0x81 ? "read" : "write";
            QTest::addRow("%s, clear halt", direction) << endpoint << int(ClearHalt);
            QTest::addRow("%s, set interface", direction) << endpoint << int(SetInterface);
            QTest::addRow("%s, set configuration", direction) << endpoint << int(SetConfiguration);
        }
    }
    void halt_stays_until_cleared() {
        QFETCH(int, endpoint);
        QFETCH(int, recovery);
        const auto halted = uint8_t(endpoint);
        const auto peer = uint8_t(endpoint ^ LIBUSB_ENDPOINT_IN);
        Session session;
        QVERIFY(open(loopback_with_source(next_product_id_++), session));
        libusb_device_handle* handle = session.handle;
        QVERIFY(round_trip(handle, 1));

        emulator_->add_fault(session.device, Fault{halted, 2, FaultKind::Stall, 0});
        for (unsigned attempt = 0; attempt < 3; ++attempt)
            QCOMPARE(transfer512(handle, halted, attempt), int(LIBUSB_ERROR_PIPE));
        QVERIFY(emulator_->is_halted(session.device, halted));
        QVERIFY(!emulator_->is_halted(session.device, peer));
        QCOMPARE(transfer512(handle, 0x82, 0), 0);

        switch (Recovery(recovery)) {
        case ClearHalt:
            QCOMPARE(libusb_clear_halt(handle, halted), 0);
            break;
        case SetInterface:
            QCOMPARE(libusb_set_interface_alt_setting(handle, 0, 0), 0);
            break;
        case SetConfiguration:
            QCOMPARE(libusb_release_interface(handle, 0), 0);
            QCOMPARE(libusb_set_configuration(handle, 1), 0);
            QCOMPARE(libusb_claim_interface(handle, 0), 0);
            break;
        }
        QVERIFY(!emulator_->is_halted(session.device, halted));
        QCOMPARE(emulator_->clear_halt_count(session.device, halted),
                 uint64_t(recovery == ClearHalt ? 1 : 0));
        QCOMPARE(emulator_->clear_halt_count(session.device, peer), uint64_t(0));
        QCOMPARE(emulator_->clear_halt_count(session.device, 0x82), uint64_t(0));
        // Stalled writes left nothing behind in the loopback buffer.
        QVERIFY(round_trip(handle, 2));
    }

    // The host can halt an endpoint itself (SET_FEATURE(ENDPOINT_HALT)) and
    // ask whether it is halted (GET_STATUS); the faults make a device that
    // keeps the halt, one whose status lies, and one that keeps its toggle, so
    // that the packet after the clear is lost.
    void endpoint_halt_requests_data() {
        QTest::addColumn<int>("fault"); // -1: none
        QTest::addColumn<bool>("status_after_set");
        QTest::addColumn<bool>("flows_after_clear");
        QTest::addColumn<bool>("round_trip_after_clear");
        QTest::addColumn<bool>("halted_after_stall");
        QTest::newRow("a sound device") << -1 << true << true << true << true;
        QTest::newRow("keeps its halt")
            << int(FaultKind::KeepsHalt) << true << false << false << true;
        QTest::newRow("status lies")
            << int(FaultKind::LyingStatus) << false << true << true << true;
        QTest::newRow("keeps its toggle")
            << int(FaultKind::KeepsToggle) << true << true << false << true;
        // The host clears as the stalled transfer comes back (WinUSB's
        // AUTO_CLEAR_STALL): the halt is gone before the program clears it.
        QTest::newRow("host clears after a stall")
            << int(FaultKind::ClearsHaltAfterStall) << true << true << true << false;
    }
    void endpoint_halt_requests() {
        QFETCH(int, fault);
        QFETCH(bool, status_after_set);
        QFETCH(bool, flows_after_clear);
        QFETCH(bool, round_trip_after_clear);
        QFETCH(bool, halted_after_stall);
        Session session;
        QVERIFY(open(loopback_with_source(next_product_id_++), session));
        libusb_device_handle* handle = session.handle;
        if (fault >= 0)
            emulator_->add_fault(session.device, Fault{0x01, 0, FaultKind(fault), 0});
        const auto status = [&] {
            unsigned char reply[2] = {0xff, 0xff};
            const int rc = libusb_control_transfer(handle, 0x82, LIBUSB_REQUEST_GET_STATUS, 0, 0x01,
                                                   reply, 2, 1000);
            return rc == 2 ? reply[0] | (reply[1] << 8) : -1;
        };
        QCOMPARE(status(), 0);
        QCOMPARE(libusb_control_transfer(handle, LIBUSB_RECIPIENT_ENDPOINT,
                                         LIBUSB_REQUEST_SET_FEATURE, 0, 0x01, nullptr, 0, 1000),
                 0);
        QVERIFY(emulator_->is_halted(session.device, 0x01));
        QCOMPARE(status(), status_after_set ? 1 : 0);
        QCOMPARE(transfer512(handle, 0x01, 1), int(LIBUSB_ERROR_PIPE));
        QCOMPARE(emulator_->is_halted(session.device, 0x01), halted_after_stall);
        QCOMPARE(emulator_->clear_halt_count(session.device, 0x01),
                 uint64_t(halted_after_stall ? 0 : 1));
        QCOMPARE(libusb_clear_halt(handle, 0x01), 0);
        QCOMPARE(status(), flows_after_clear || !status_after_set ? 0 : 1);
        QCOMPARE(round_trip(handle, 5), round_trip_after_clear);
        // An endpoint the device does not have is refused.
        QCOMPARE(libusb_control_transfer(handle, LIBUSB_RECIPIENT_ENDPOINT,
                                         LIBUSB_REQUEST_SET_FEATURE, 0, 0x05, nullptr, 0, 1000),
                 int(LIBUSB_ERROR_PIPE));
        emulator_->clear_faults(session.device);
        QCOMPARE(libusb_clear_halt(handle, 0x01), 0);
        QCOMPARE(libusb_clear_halt(handle, 0x81), 0);
    }

    // Reads queued behind the stalled one fail with it; the one before it is served
    // first, since the device reaches the stall only in turn.
    void queued_reads_fail_with_the_stall() {
        Session session;
        QVERIFY(open(loopback_with_source(next_product_id_++), session));
        emulator_->add_fault(session.device, Fault{0x81, 2, FaultKind::Stall, 0});

        struct Read {
            std::vector<unsigned char> buffer = std::vector<unsigned char>(512);
            libusb_transfer* transfer = libusb_alloc_transfer(0);
            bool done = false;
        };
        Read reads[3];
        const auto on_done = [](libusb_transfer* transfer) {
            static_cast<Read*>(transfer->user_data)->done = true;
        };
        for (Read& read : reads) {
            libusb_fill_bulk_transfer(read.transfer, session.handle, 0x81, read.buffer.data(), 512,
                                      on_done, &read, 5000);
            QCOMPARE(libusb_submit_transfer(read.transfer), 0);
        }
        const auto sent = pattern(512, 3);
        QCOMPARE(transfer512(session.handle, 0x01, 3), 0);
        for (Read& read : reads) {
            while (!read.done)
                QCOMPARE(libusb_handle_events_completed(ctx_, nullptr), 0);
        }
        QCOMPARE(int(reads[0].transfer->status), int(LIBUSB_TRANSFER_COMPLETED));
        QVERIFY(reads[0].buffer == sent);
        QCOMPARE(int(reads[1].transfer->status), int(LIBUSB_TRANSFER_STALL));
        QCOMPARE(int(reads[2].transfer->status), int(LIBUSB_TRANSFER_STALL));
        for (Read& read : reads)
            libusb_free_transfer(read.transfer);
        QVERIFY(emulator_->is_halted(session.device, 0x81));
    }

    // CLEAR_HALT on an endpoint that is not halted succeeds and leaves the data where it
    // was; an endpoint the device does not have is refused.
    void clearing_a_healthy_endpoint_changes_nothing() {
        Session session;
        QVERIFY(open(loopback_with_source(next_product_id_++), session));
        auto sent = pattern(512, 4);
        int moved = 0;
        QCOMPARE(libusb_bulk_transfer(session.handle, 0x01, sent.data(), 512, &moved, 1000), 0);
        QCOMPARE(libusb_clear_halt(session.handle, 0x01), 0);
        QCOMPARE(libusb_clear_halt(session.handle, 0x81), 0);
        QCOMPARE(libusb_clear_halt(session.handle, 0x85), int(LIBUSB_ERROR_NOT_FOUND));
        QCOMPARE(emulator_->clear_halt_count(session.device, 0x01), uint64_t(1));
        QCOMPARE(emulator_->clear_halt_count(session.device, 0x81), uint64_t(1));
        QVERIFY(!emulator_->is_halted(session.device, 0x81));
        std::vector<unsigned char> received(512);
        QCOMPARE(libusb_bulk_transfer(session.handle, 0x81, received.data(), 512, &moved, 1000), 0);
        QVERIFY(received == sent);
    }

    // A device that goes quiet part-way through a transfer: the host times out with the
    // whole packets it got, and the bytes the device did not send stay in its buffer
    // for the next read. A full-speed device, whose 64-byte packets make up 512 bytes.
    void stop_after_times_out_with_whole_packets_data() {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<qulonglong>("value");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("transferred");
        const int timeout = LIBUSB_ERROR_TIMEOUT;
        QTest::newRow("read, three packets") << 0x81 << 192ull << timeout << 192;
        QTest::newRow("read, rounded to packets") << 0x81 << 200ull << timeout << 192;
        QTest::newRow("read, less than a packet") << 0x81 << 63ull << timeout << 0;
        QTest::newRow("read, all of it") << 0x81 << 512ull << 0 << 512;
        QTest::newRow("write, two packets") << 0x01 << 128ull << timeout << 128;
    }
    void stop_after_times_out_with_whole_packets() {
        QFETCH(int, endpoint);
        QFETCH(qulonglong, value);
        QFETCH(int, error);
        QFETCH(int, transferred);
        DeviceSpec described = DeviceSpec::default_loopback();
        described.product_id = next_product_id_++;
        described.record_writes = true;
        described.speed = Speed::Full;
        for (EndpointSpec& ep : described.configs[0].interfaces[0].alt_settings[0].endpoints)
            ep.max_packet_size = 64;
        Session session;
        QVERIFY(open(described, session));
        auto sent = pattern(512, 8);
        int moved = 0;
        std::vector<unsigned char> received(512, 0xa5);
        // What the next read gets: what reached the device and it has not sent yet.
        std::vector<unsigned char> left;
        if (endpoint == 0x81) {
            QCOMPARE(libusb_bulk_transfer(session.handle, 0x01, sent.data(), 512, &moved, 1000), 0);
            emulator_->add_fault(session.device, Fault{0x81, 1, FaultKind::StopAfter, value});
            QCOMPARE(libusb_bulk_transfer(session.handle, 0x81, received.data(), 512, &moved, 500),
                     error);
            QCOMPARE(moved, transferred);
            QVERIFY(std::equal(received.begin(), received.begin() + moved, sent.begin()));
            QVERIFY(std::all_of(received.begin() + moved, received.end(),
                                [](unsigned char c) { return c == 0xa5; }));
            left.assign(sent.begin() + moved, sent.end());
        } else {
            emulator_->add_fault(session.device, Fault{0x01, 1, FaultKind::StopAfter, value});
            QCOMPARE(libusb_bulk_transfer(session.handle, 0x01, sent.data(), 512, &moved, 500),
                     error);
            QCOMPARE(moved, transferred);
            const auto blocks = emulator_->written_blocks(session.device, 0x01);
            QCOMPARE(blocks.size(), size_t(1));
            QVERIFY(blocks[0] == std::vector<uint8_t>(sent.begin(), sent.begin() + moved));
            left.assign(sent.begin(), sent.begin() + moved);
        }

        std::vector<unsigned char> next(512);
        const int result =
            libusb_bulk_transfer(session.handle, 0x81, next.data(), 512, &moved, 300);
        QCOMPARE(result, left.empty() ? int(LIBUSB_ERROR_TIMEOUT) : 0);
        next.resize(size_t(moved));
        QVERIFY(next == left);
    }

    // The host gets a discarded transfer back at once with the bytes it had, even on a
    // link whose transfers take an hour each (so that the read returns at all shows
    // it), and those bytes went through the same faults as any others.
    void discarded_transfer_comes_back_at_once() {
        DeviceSpec described = loopback_with_source(next_product_id_++);
        described.latency_microseconds = 3600000000U;
        Session session;
        QVERIFY(open(described, session));
        emulator_->add_fault(session.device, Fault{0x82, 1, FaultKind::StopAfter, 1024});
        emulator_->add_fault(session.device, Fault{0x82, 1, FaultKind::Corrupt, 700});
        std::vector<unsigned char> received(4096);
        int moved = 0;
        QCOMPARE(libusb_bulk_transfer(session.handle, 0x82, received.data(), 4096, &moved, 200),
                 int(LIBUSB_ERROR_TIMEOUT));
        QCOMPARE(moved, 1024);
        for (int i = 0; i < moved; ++i) {
            const auto counter = static_cast<unsigned char>(i);
            QCOMPARE(received[size_t(i)],
                     i == 700 ? static_cast<unsigned char>(~counter) : counter);
        }
    }

    // Firmware that hands a write's packets on out of place: the write
    // completes in full, and the loop sends its first two packets back
    // swapped, or the first twice and the second not at all.
    void loopback_misplaces_packets_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<std::vector<int>>("order"); // of the packets written
        QTest::newRow("swapped") << int(FaultKind::SwapsPackets) << std::vector<int>{1, 0, 2, 3};
        QTest::newRow("repeated") << int(FaultKind::RepeatsPacket) << std::vector<int>{0, 0, 2, 3};
    }

    void loopback_misplaces_packets() {
        QFETCH(int, kind);
        QFETCH(std::vector<int>, order);
        Session session;
        QVERIFY(open(loopback_with_source(next_product_id_++), session));
        emulator_->add_fault(session.device, Fault{0x01, 1, static_cast<FaultKind>(kind), 0});
        // pattern() repeats every 256 bytes: each packet gets its own bytes.
        std::vector<unsigned char> sent = pattern(2048, 9);
        for (size_t i = 0; i < sent.size(); ++i)
            sent[i] = static_cast<unsigned char>(sent[i] + i / 512 * 41);
        std::vector<unsigned char> copy = sent;
        std::vector<unsigned char> received(2048);
        int moved = 0;
        QCOMPARE(libusb_bulk_transfer(session.handle, 0x01, copy.data(), 2048, &moved, 1000), 0);
        QCOMPARE(moved, 2048);
        QCOMPARE(libusb_bulk_transfer(session.handle, 0x81, received.data(), 2048, &moved, 1000),
                 0);
        QCOMPARE(moved, 2048);
        for (size_t packet = 0; packet < order.size(); ++packet)
            QVERIFY(std::equal(received.begin() + long(packet * 512),
                               received.begin() + long(packet * 512 + 512),
                               sent.begin() + long(order[packet] * 512)));
        // The next write goes through as it was sent.
        QVERIFY(round_trip(session.handle, 10));
    }

    // A loop that an earlier run left data in gives it back first, and then
    // nothing more.
    void loopback_holds_stale_bytes_when_plugged_in() {
        DeviceSpec described = loopback_with_source(next_product_id_++);
        described.fifo_capacity = 65536;
        described.stale_bytes = 40000;
        Session session;
        QVERIFY(open(described, session));
        std::vector<unsigned char> received(65536);
        int moved = 0;
        QCOMPARE(libusb_bulk_transfer(session.handle, 0x81, received.data(), 65536, &moved, 1000),
                 0);
        QCOMPARE(moved, 40000);
        QCOMPARE(libusb_bulk_transfer(session.handle, 0x81, received.data(), 512, &moved, 200),
                 int(LIBUSB_ERROR_TIMEOUT));
        QVERIFY(round_trip(session.handle, 11));
    }

    // An unbound gadget: the read in flight and the write that met the fault
    // end with I/O errors, and so does GET_STATUS while the device is still
    // listed; once the time has passed it has gone, as after an unplug. The
    // emulator holds the departure until the requests in between are done,
    // so that a slow machine meets the same device a fast one does.
    void unbind_gives_io_errors_then_the_device_goes() {
        const DeviceSpec described = loopback_with_source(next_product_id_++);
        Session session;
        QVERIFY(open(described, session));
        emulator_->hold_departure(session.device, true);
        emulator_->add_fault(session.device, Fault{0x01, 1, FaultKind::Unbind, 600});

        std::vector<unsigned char> in_buffer(512);
        libusb_transfer* reading = libusb_alloc_transfer(0);
        int read_status = -1;
        libusb_fill_bulk_transfer(
            reading, session.handle, 0x81, in_buffer.data(), 512,
            [](libusb_transfer* done) { *static_cast<int*>(done->user_data) = done->status; },
            &read_status, 5000);
        QCOMPARE(libusb_submit_transfer(reading), 0);

        QElapsedTimer since_unbind;
        since_unbind.start();
        QCOMPARE(transfer512(session.handle, 0x01, 1), int(LIBUSB_ERROR_IO));
        timeval wait{0, 100000};
        while (read_status == -1 && since_unbind.elapsed() < 5000)
            libusb_handle_events_timeout(ctx_, &wait);
        QCOMPARE(read_status, int(LIBUSB_TRANSFER_ERROR));
        libusb_free_transfer(reading);

        unsigned char status[2] = {};
        QCOMPARE(libusb_control_transfer(session.handle, 0x80, 0x00, 0, 0, status, 2, 500),
                 int(LIBUSB_ERROR_IO));
        QVERIFY(find(described.product_id, true));
        emulator_->hold_departure(session.device, false);
        QVERIFY(QTest::qWaitFor([&] { return !find(described.product_id, true); }, 5000));
        QVERIFY2(since_unbind.elapsed() >= 600,
                 qPrintable(QString::number(since_unbind.elapsed())));
        QCOMPARE(transfer512(session.handle, 0x82, 2), int(LIBUSB_ERROR_NO_DEVICE));
    }

private:
    // Adds `described` (a product ID not used before) and opens it with interface 0
    // claimed.
    bool open(const DeviceSpec& described, Session& session) {
        session.emulator = emulator_.get();
        session.device = emulator_->add_device(described);
        libusb_device* target = find(described.product_id);
        if (!target)
            return false;
        const int opened = libusb_open(target, &session.handle);
        libusb_unref_device(target);
        return opened == 0 && libusb_claim_interface(session.handle, 0) == 0;
    }

    // The listed device with `product_id` (a new reference), or null.
    libusb_device* find(uint16_t product_id, bool unref_later = false) {
        libusb_device* found = find_listed_device(ctx_, product_id);
        if (found && unref_later)
            libusb_unref_device(found); // the list still owned it: valid until the next change
        return found;
    }

    std::unique_ptr<Emulator> emulator_;
    DeviceId base_ = 0;
    libusb_context* ctx_ = nullptr;
    uint16_t next_product_id_ = 0x3000;
};

QTEST_GUILESS_MAIN(FaultTest)
#include "tst_faults.moc"
