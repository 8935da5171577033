// SPDX-License-Identifier: GPL-3.0-or-later
// The control channel's commands, applied to an emulator in this process and seen
// through libusb.
#include "tests/usbemu/controlchannel.h"
#include "tests/usbemu/usbemu.h"

#include <libusb.h>

#include <QtTest>

using namespace usbemu;

// One emulator, one loopback device, one control channel and one libusb context serve all the
// cases, made in initTestCase and taken down in cleanupTestCase. A case passes a line of text to
// apply, checks the string it returns, and then looks at the device through libusb to see whether
// the command took hold. The device is shared, so each case has to leave it open to the next: not
// refused, not busy, without faults and with its handle closed.
class ControlTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        emulator_ = std::make_unique<Emulator>();
        device_ = emulator_->add_device(DeviceSpec::default_loopback());
        // Commands name devices by their place in this list, counted from 1, so "1" is the only
        // number that works here.
        channel_ = std::make_unique<ControlChannel>(*emulator_, std::vector<DeviceId>{device_},
                                                    DeviceSetup{});
        QCOMPARE(libusb_init(&ctx_), 0);
    }
    void cleanupTestCase() {
        libusb_exit(ctx_);
        // The channel was built on a reference to the emulator, so it goes first.
        channel_.reset();
        emulator_.reset();
    }

    void refuse_and_busy_toggle() {
        // An empty string means the command was accepted; anything else is the error text.
        QCOMPARE(QString::fromStdString(channel_->apply("refuse 1 on")), QString());
        libusb_device_handle* handle = nullptr;
        QCOMPARE(open(&handle), int(LIBUSB_ERROR_ACCESS));
        QCOMPARE(QString::fromStdString(channel_->apply("refuse 1 off")), QString());
        QCOMPARE(open(&handle), 0);

        // The handle was opened before this command, so the claim below shows that busy is looked
        // up at claim time and not at open time.
        QCOMPARE(QString::fromStdString(channel_->apply("busy 1 0 on")), QString());
        QCOMPARE(libusb_claim_interface(handle, 0), int(LIBUSB_ERROR_BUSY));
        QCOMPARE(QString::fromStdString(channel_->apply("busy 1 0 off")), QString());
        QCOMPARE(libusb_claim_interface(handle, 0), 0);

        // A fault for every transfer stays until "clear"; the halt a stall left behind
        // stays after that, until the host clears it.
        QCOMPARE(QString::fromStdString(channel_->apply("fault 0x01 0 stall device=1")), QString());
        unsigned char block[64] = {};
        int moved = 0;
        for (int i = 0; i < 2; ++i) {
            // The previous stall left the endpoint halted. Clearing that first makes each
            // LIBUSB_ERROR_PIPE in this loop come from the fault itself.
            QCOMPARE(libusb_clear_halt(handle, 0x01), 0);
            QCOMPARE(libusb_bulk_transfer(handle, 0x01, block, 64, &moved, 500),
                     int(LIBUSB_ERROR_PIPE));
        }
        QCOMPARE(QString::fromStdString(channel_->apply("clear")), QString());
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, block, 64, &moved, 500),
                 int(LIBUSB_ERROR_PIPE));
        QCOMPARE(libusb_clear_halt(handle, 0x01), 0);
        QCOMPARE(libusb_bulk_transfer(handle, 0x01, block, 64, &moved, 500), 0);
        libusb_close(handle);
    }

    void bad_commands_data() {
        QTest::addColumn<QString>("command");
        // A fragment of the message, matched with contains, so a row need not give the whole text.
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown") << "explode"
                                 << "cannot understand \"explode\"";
        QTest::newRow("no such device") << "disconnect 9"
                                        << "no device 9 (there are 1)";
        QTest::newRow("device zero") << "refuse 0 on"
                                     << "no device 0";
        QTest::newRow("bad fault") << "fault 0x81 1 melt"
                                   << "unknown fault \"melt\"";
        // 0x181 cut to eight bits would be 0x81, a valid address, so this row fails if the number
        // is narrowed before its range is checked.
        QTest::newRow("bad endpoint") << "fault 0x181 1 stall"
                                      << "not an endpoint address";
        QTest::newRow("missing state") << "busy 1 0"
                                       << "cannot understand";
    }
    void bad_commands() {
        QFETCH(QString, command);
        QFETCH(QString, error);
        const QString result = QString::fromStdString(channel_->apply(command.toStdString()));
        QVERIFY2(result.contains(error), qPrintable(result));
        // Nothing happened to the device.
        libusb_device_handle* handle = nullptr;
        QCOMPARE(open(&handle), 0);
        libusb_close(handle);
    }

private:
    int open(libusb_device_handle** handle) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        int result = LIBUSB_ERROR_NOT_FOUND;
        // With exactly one device listed, list[0] can only be the emulated one; any other count,
        // or a negative error, gives LIBUSB_ERROR_NOT_FOUND.
        if (n == 1)
            result = libusb_open(list[0], handle);
        // Dropping the list's references is fine with the device open, as the handle holds its
        // own.
        libusb_free_device_list(list, 1);
        return result;
    }

    std::unique_ptr<Emulator> emulator_;
    std::unique_ptr<ControlChannel> channel_;
    DeviceId device_ = 0;
    libusb_context* ctx_ = nullptr;
};

QTEST_GUILESS_MAIN(ControlTest)
#include "tst_control.moc"
