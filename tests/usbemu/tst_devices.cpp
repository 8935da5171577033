// Device behaviours beyond the plain loopback: unplugging, broken descriptors, the
// bounded FIFO, sinks and sources, interrupt and isochronous endpoints, super speed
// and the link model, each through the real libusb in this process.
#include "listeddevice.h"
#include "usbemu.h"

#include <libusb.h>

#include <QElapsedTimer>
#include <QtTest>

using namespace usbemu;

namespace {

void onTransferDone(libusb_transfer* transfer) {
    *static_cast<bool*>(transfer->user_data) = true;
}

EndpointSpec endpoint(uint8_t address, TransferType type, uint16_t size, Behaviour behaviour,
                      SourcePattern pattern = SourcePattern::Counter) {
    EndpointSpec ep;
    ep.address = address;
    ep.type = type;
    ep.maxPacketSize = size;
    ep.behaviour = behaviour;
    ep.pattern = pattern;
    ep.interval = type == TransferType::Bulk ? 0 : 1;
    return ep;
}

DeviceSpec deviceWith(uint16_t productId, std::vector<EndpointSpec> endpoints) {
    DeviceSpec described = DeviceSpec::defaultLoopback();
    described.productId = productId;
    described.configs.front().interfaces.front().altSettings.front().endpoints =
        std::move(endpoints);
    return described;
}

} // namespace

class DeviceTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        emulator_ = std::make_unique<Emulator>();
        QCOMPARE(libusb_init(&ctx_), 0);
    }
    void cleanupTestCase() {
        libusb_exit(ctx_);
        emulator_.reset();
    }

    void inFlightTransferFailsOnUnplug() {
        DeviceSpec described = DeviceSpec::defaultLoopback();
        described.productId = 0x4001;
        const DeviceId device = emulator_->addDevice(described);
        libusb_device_handle* handle = openClaimed(described.productId);
        QVERIFY(handle);

        // Nothing was written, so the read stays in flight until the unplug.
        unsigned char buffer[512];
        bool done = false;
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(transfer, handle, 0x81, buffer, sizeof buffer, onTransferDone,
                                  &done, 5000);
        QCOMPARE(libusb_submit_transfer(transfer), 0);
        timeval tick{0, 10000};
        for (int i = 0; i < 5; ++i)
            libusb_handle_events_timeout_completed(ctx_, &tick, nullptr);
        QVERIFY(!done);

        emulator_->disconnect(device);
        QElapsedTimer timer;
        timer.start();
        while (!done && timer.elapsed() < 2000)
            libusb_handle_events_timeout_completed(ctx_, &tick, nullptr);
        QVERIFY(done);
        QCOMPARE(int(transfer->status), int(LIBUSB_TRANSFER_NO_DEVICE));
        libusb_free_transfer(transfer);

        int moved = 0;
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, buffer, 512, &moved, 1000),
                 int(LIBUSB_ERROR_NO_DEVICE));
        QVERIFY(!isListed(described.productId));
        libusb_close(handle);
    }

    void unplugAfterDelay() {
        DeviceSpec described = DeviceSpec::defaultLoopback();
        described.productId = 0x4002;
        const DeviceId device = emulator_->addDevice(described);
        libusb_device_handle* handle = openClaimed(described.productId);
        QVERIFY(handle);
        emulator_->disconnectAfter(device, 150);
        unsigned char buffer[512];
        int moved = 0;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(libusb_bulk_transfer(handle, 0x81, buffer, 512, &moved, 3000),
                 int(LIBUSB_ERROR_NO_DEVICE));
        QVERIFY(timer.elapsed() >= 150);
        QVERIFY(timer.elapsed() < 2500);
        QVERIFY(!isListed(described.productId));
        libusb_close(handle);
    }

    // libusb reads the descriptors when it lists a device, so a device that goes away
    // before the endpoint walk still describes itself.
    void descriptorsOutliveTheDevice() {
        DeviceSpec described = DeviceSpec::defaultLoopback();
        described.productId = 0x4003;
        const DeviceId device = emulator_->addDevice(described);
        libusb_device* listed = find(described.productId);
        QVERIFY(listed);
        emulator_->disconnect(device);
        QVERIFY(!isListed(described.productId));

        libusb_config_descriptor* config = nullptr;
        QCOMPARE(libusb_get_config_descriptor(listed, 0, &config), 0);
        QCOMPARE(int(config->interface[0].altsetting[0].bNumEndpoints), 2);
        QCOMPARE(int(config->interface[0].altsetting[0].endpoint[1].bEndpointAddress), 0x81);
        libusb_free_config_descriptor(config);
        libusb_device_handle* handle = nullptr;
        QCOMPARE(libusb_open(listed, &handle), int(LIBUSB_ERROR_NO_DEVICE));
        libusb_unref_device(listed);
    }

    void brokenDescriptors() {
        DeviceSpec malformed = DeviceSpec::defaultLoopback();
        malformed.productId = 0x4004;
        ConfigSpec second = malformed.configs.front();
        second.value = 2;
        malformed.configs.push_back(second);
        malformed.malformedLastConfig = true;
        DeviceSpec unreadable = DeviceSpec::defaultLoopback();
        unreadable.productId = 0x4005;
        unreadable.unreadableDescriptors = true;
        emulator_->addDevice(malformed);
        emulator_->addDevice(unreadable);

        QVERIFY(!isListed(unreadable.productId));
        libusb_device* listed = find(malformed.productId);
        QVERIFY(listed);
        libusb_config_descriptor* config = nullptr;
        QCOMPARE(libusb_get_config_descriptor(listed, 0, &config), 0);
        libusb_free_config_descriptor(config);
        config = nullptr;
        QCOMPARE(libusb_get_config_descriptor(listed, 1, &config), int(LIBUSB_ERROR_IO));
        QVERIFY(!config);
        libusb_unref_device(listed);
    }

    // A full FIFO refuses more data as real firmware NAKs: the write times out with
    // nothing moved, and goes through once the host has read.
    void fullFifoRefusesWrites() {
        DeviceSpec described = DeviceSpec::defaultLoopback();
        described.productId = 0x4006;
        described.fifoCapacity = 1024;
        const DeviceId device = emulator_->addDevice(described);
        libusb_device_handle* handle = openClaimed(described.productId);
        QVERIFY(handle);
        std::vector<unsigned char> block(512);
        int moved = 0;
        for (int fill : {0x11, 0x22}) {
            std::fill(block.begin(), block.end(), static_cast<unsigned char>(fill));
            QCOMPARE(libusb_bulk_transfer(handle, 0x01, block.data(), 512, &moved, 500), 0);
        }
        std::fill(block.begin(), block.end(), 0x33);
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, block.data(), 512, &moved, 300),
                 int(LIBUSB_ERROR_TIMEOUT));
        QCOMPARE(moved, 0);

        std::vector<unsigned char> in(1024);
        QCOMPARE(libusb_bulk_transfer(handle, 0x81, in.data(), 1024, &moved, 500), 0);
        QCOMPARE(moved, 1024);
        QCOMPARE(int(in[0]), 0x11);
        QCOMPARE(int(in[1023]), 0x22);
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, block.data(), 512, &moved, 500), 0);
        QCOMPARE(libusb_bulk_transfer(handle, 0x81, in.data(), 1024, &moved, 500), 0);
        QCOMPARE(moved, 512); // a short packet: the device had no more
        QCOMPARE(int(in[0]), 0x33);

        const auto blocks = emulator_->writtenBlocks(device, 0x01);
        QCOMPARE(blocks.size(), size_t(3));
        QCOMPARE(int(blocks[2][0]), 0x33);
        libusb_close(handle);
    }

    void sinkRecordsBlocksInOrder() {
        const DeviceSpec described =
            deviceWith(0x4007, {endpoint(0x01, TransferType::Bulk, 512, Behaviour::Sink)});
        const DeviceId device = emulator_->addDevice(described);
        libusb_device_handle* handle = openClaimed(described.productId);
        QVERIFY(handle);
        std::vector<std::vector<uint8_t>> sent;
        for (int size : {1, 64, 4096, 512}) {
            std::vector<uint8_t> block(size_t(size), static_cast<uint8_t>(size));
            block[0] = static_cast<uint8_t>(sent.size());
            int moved = 0;
            QCOMPARE(libusb_bulk_transfer(handle, 0x01, block.data(), size, &moved, 500), 0);
            QCOMPARE(moved, size);
            sent.push_back(block);
        }
        QVERIFY(emulator_->writtenBlocks(device, 0x01) == sent);
        QCOMPARE(emulator_->transferCount(device, 0x01), uint64_t(4));
        QCOMPARE(emulator_->byteCount(device, 0x01), uint64_t(1 + 64 + 4096 + 512));
        QCOMPARE(emulator_->claimCount(device), uint64_t(1));
        libusb_close(handle);
    }

    void sourcePatterns_data() {
        QTest::addColumn<int>("pattern");
        QTest::addColumn<int>("modulus");
        QTest::newRow("counter") << int(SourcePattern::Counter) << 256;
        QTest::newRow("mod 63") << int(SourcePattern::Mod63) << 63;
    }
    void sourcePatterns() {
        QFETCH(int, pattern);
        QFETCH(int, modulus);
        const DeviceSpec described = deviceWith(
            uint16_t(0x4100 + pattern),
            {endpoint(0x81, TransferType::Bulk, 512, Behaviour::Source, SourcePattern(pattern))});
        emulator_->addDevice(described);
        libusb_device_handle* handle = openClaimed(described.productId);
        QVERIFY(handle);
        // The stream continues across transfers.
        std::vector<unsigned char> in(700);
        for (int round = 0; round < 2; ++round) {
            int moved = 0;
            QCOMPARE(libusb_bulk_transfer(handle, 0x81, in.data(), 700, &moved, 500), 0);
            QCOMPARE(moved, 700);
            for (int i = 0; i < 700; ++i)
                QCOMPARE(int(in[size_t(i)]), (round * 700 + i) % modulus);
        }
        libusb_close(handle);
    }

    void interruptAndIsochronous() {
        DeviceSpec described =
            deviceWith(0x4008, {endpoint(0x83, TransferType::Interrupt, 64, Behaviour::Source),
                                endpoint(0x82, TransferType::Isochronous, 192, Behaviour::Source)});
        described.speed = Speed::Full;
        const DeviceId device = emulator_->addDevice(described);
        libusb_device_handle* handle = openClaimed(described.productId);
        QVERIFY(handle);

        unsigned char report[64];
        int moved = 0;
        QCOMPARE(libusb_interrupt_transfer(handle, 0x83, report, 64, &moved, 500), 0);
        QCOMPARE(moved, 64);
        QCOMPARE(int(report[63]), 63);

        const int packets = 4;
        std::vector<unsigned char> buffer(packets * 192);
        bool done = false;
        libusb_transfer* transfer = libusb_alloc_transfer(packets);
        libusb_fill_iso_transfer(transfer, handle, 0x82, buffer.data(), int(buffer.size()), packets,
                                 onTransferDone, &done, 1000);
        libusb_set_iso_packet_lengths(transfer, 192);
        QCOMPARE(libusb_submit_transfer(transfer), 0);
        while (!done)
            QCOMPARE(libusb_handle_events_completed(ctx_, nullptr), 0);
        QCOMPARE(int(transfer->status), int(LIBUSB_TRANSFER_COMPLETED));
        for (int i = 0; i < packets; ++i) {
            QCOMPARE(int(transfer->iso_packet_desc[i].status), int(LIBUSB_TRANSFER_COMPLETED));
            QCOMPARE(int(transfer->iso_packet_desc[i].actual_length), 192);
        }
        QCOMPARE(int(buffer[192 * 3 + 10]), (192 * 3 + 10) % 256);
        libusb_free_transfer(transfer);
        QCOMPARE(emulator_->transferCount(device, 0x82), uint64_t(1));
        libusb_close(handle);
    }

    void superSpeedDescriptors() {
        DeviceSpec described = DeviceSpec::defaultLoopback();
        described.productId = 0x4009;
        described.speed = Speed::Super;
        emulator_->addDevice(described);
        libusb_device* listed = find(described.productId);
        QVERIFY(listed);
        QCOMPARE(libusb_get_device_speed(listed), int(LIBUSB_SPEED_SUPER));
        libusb_device_descriptor desc{};
        QCOMPARE(libusb_get_device_descriptor(listed, &desc), 0);
        QCOMPARE(int(desc.bcdUSB), 0x0300);
        libusb_config_descriptor* config = nullptr;
        QCOMPARE(libusb_get_config_descriptor(listed, 0, &config), 0);
        const libusb_endpoint_descriptor& in = config->interface[0].altsetting[0].endpoint[1];
        QCOMPARE(int(in.wMaxPacketSize), 512);
        libusb_ss_endpoint_companion_descriptor* companion = nullptr;
        QCOMPARE(libusb_get_ss_endpoint_companion_descriptor(ctx_, &in, &companion), 0);
        QCOMPARE(int(companion->bMaxBurst), 0);
        libusb_free_ss_endpoint_companion_descriptor(companion);
        libusb_free_config_descriptor(config);
        libusb_unref_device(listed);
    }

    // The link model is a ceiling: data cannot move faster than the rate, and every
    // transfer pays the latency.
    void linkModelSlowsTransfers() {
        DeviceSpec described =
            deviceWith(0x400a, {endpoint(0x01, TransferType::Bulk, 512, Behaviour::Sink)});
        described.rateBytesPerSecond = 1000000;
        described.latencyMicroseconds = 20000;
        emulator_->addDevice(described);
        libusb_device_handle* handle = openClaimed(described.productId);
        QVERIFY(handle);
        std::vector<unsigned char> block(100000);
        int moved = 0;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, block.data(), int(block.size()), &moved, 2000),
                 0);
        QVERIFY2(timer.elapsed() >= 100 + 20, qPrintable(QString::number(timer.elapsed())));
        timer.restart();
        for (int i = 0; i < 5; ++i)
            QCOMPARE(libusb_bulk_transfer(handle, 0x01, block.data(), 1, &moved, 2000), 0);
        QVERIFY2(timer.elapsed() >= 5 * 20, qPrintable(QString::number(timer.elapsed())));
        libusb_close(handle);
    }

private:
    libusb_device* find(uint16_t productId) { return findListedDevice(ctx_, productId); }
    bool isListed(uint16_t productId) {
        libusb_device* device = find(productId);
        if (device)
            libusb_unref_device(device);
        return device != nullptr;
    }
    libusb_device_handle* openClaimed(uint16_t productId) {
        libusb_device* device = find(productId);
        libusb_device_handle* handle = nullptr;
        if (!device)
            return nullptr;
        const int opened = libusb_open(device, &handle);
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
};

QTEST_GUILESS_MAIN(DeviceTest)
#include "tst_devices.moc"
