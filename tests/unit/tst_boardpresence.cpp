// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a board that failed a request has gone, has come back or never left,
// from what a fresh device list shows: the rules the window's transfers and
// pipegauge's --reconnect share, with the inputs each platform gives them.
#include "usb/boardpresence.h"

#include <QtTest>

#include <optional>
#include <string>
#include <vector>

Q_DECLARE_METATYPE(usb::BoardRecord)
Q_DECLARE_METATYPE(usb::BoardSighting)
Q_DECLARE_METATYPE(usb::BoardState)

namespace {

// The board as it was claimed: bus 1, port 1-4, address 7.
usb::BoardRecord board(const std::string& serial = {}, bool seen_absent = false) {
    usb::BoardRecord record;
    record.identity.vendor_id = 0x1209;
    record.identity.product_id = 0x7a11;
    record.identity.bus = 1;
    record.identity.ports = {4};
    record.identity.serial = serial;
    record.address = 7;
    record.seen_absent = seen_absent;
    return record;
}

usb::ListedDevice listed(uint8_t address, std::vector<uint8_t> ports = {4},
                         std::optional<std::string> serial = std::nullopt) {
    usb::ListedDevice device;
    device.bus = 1;
    device.address = address;
    device.ports = std::move(ports);
    device.serial = std::move(serial);
    return device;
}

usb::BoardSighting sighting(std::vector<usb::ListedDevice> devices, bool answered = false) {
    usb::BoardSighting seen;
    seen.answered = answered;
    seen.listed = std::move(devices);
    return seen;
}

} // namespace

class TestBoardPresence : public QObject {
    Q_OBJECT

private slots:
    void results_that_may_be_a_departure_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("may_be");
        // Linux: an unbound gadget's -EPROTO; Windows: any refused request to
        // a gone device.
        QTest::newRow("I/O error") << int(LIBUSB_ERROR_IO) << true;
        // Windows: ERROR_GEN_FAILURE, which an unplug can give, is a stall.
        QTest::newRow("stall") << int(LIBUSB_ERROR_PIPE) << true;
        // Windows: a failed clear of a halt, whatever the board did.
        QTest::newRow("no device") << int(LIBUSB_ERROR_NO_DEVICE) << true;
        QTest::newRow("overflow") << int(LIBUSB_ERROR_OVERFLOW) << true;
        QTest::newRow("other") << int(LIBUSB_ERROR_OTHER) << true;
        QTest::newRow("time-out") << int(LIBUSB_ERROR_TIMEOUT) << false;
        QTest::newRow("invalid parameter") << int(LIBUSB_ERROR_INVALID_PARAM) << false;
        QTest::newRow("access") << int(LIBUSB_ERROR_ACCESS) << false;
        QTest::newRow("busy") << int(LIBUSB_ERROR_BUSY) << false;
        QTest::newRow("no memory") << int(LIBUSB_ERROR_NO_MEM) << false;
        QTest::newRow("not supported") << int(LIBUSB_ERROR_NOT_SUPPORTED) << false;
        QTest::newRow("success") << int(LIBUSB_SUCCESS) << false;
    }
    void results_that_may_be_a_departure() {
        QFETCH(int, result);
        QFETCH(bool, may_be);
        QCOMPARE(usb::may_be_departure(result), may_be);
    }

    void verdict_data() {
        QTest::addColumn<usb::BoardRecord>("board");
        QTest::addColumn<usb::BoardSighting>("seen");
        QTest::addColumn<usb::BoardState>("state");
        QTest::addColumn<int>("back"); // the index of the board that came back

        QTest::newRow("it answers its status request, however the list reads")
            << board() << sighting({}, true) << usb::BoardState::Present << 0;
        // Transfers that end "No such device" on a board that never left.
        QTest::newRow("still listed at its address")
            << board() << sighting({listed(9, {2}), listed(7)}) << usb::BoardState::Present << 0;
        // A list that never changes (no udev events) keeps its old entry.
        QTest::newRow("the old entry, the list never read afresh")
            << board("LOOP-1") << sighting({listed(7, {4}, std::string())})
            << usb::BoardState::Present << 0;
        QTest::newRow("not listed")
            << board() << sighting({listed(9, {2})}) << usb::BoardState::Gone << 0;
        QTest::newRow("nothing listed") << board() << sighting({}) << usb::BoardState::Gone << 0;
        QTest::newRow("back at its port, new address")
            << board() << sighting({listed(9, {2}), listed(12)}) << usb::BoardState::Back << 1;
        QTest::newRow("back at its old address, after it was seen gone")
            << board({}, true) << sighting({listed(7)}) << usb::BoardState::Back << 0;
        QTest::newRow("another board of its IDs at another port")
            << board() << sighting({listed(12, {3})}) << usb::BoardState::Gone << 0;
        QTest::newRow("back with its serial number")
            << board("LOOP-1") << sighting({listed(12, {4}, std::string("LOOP-1"))})
            << usb::BoardState::Back << 0;
        QTest::newRow("moved to another port, with its serial number")
            << board("LOOP-1")
            << sighting({listed(12, {3}, std::string("LOOP-2")),
                         listed(13, {2, 1}, std::string("LOOP-1"))})
            << usb::BoardState::Back << 1;
        QTest::newRow("at its port without its serial number")
            << board("LOOP-1") << sighting({listed(12, {4}, std::string())})
            << usb::BoardState::Gone << 0;
        QTest::newRow("at its port, the serial number unreadable")
            << board("LOOP-1") << sighting({listed(12)}) << usb::BoardState::Gone << 0;
        QTest::newRow("at its port with another serial number")
            << board("LOOP-1") << sighting({listed(12, {4}, std::string("LOOP-2"))})
            << usb::BoardState::Gone << 0;
        QTest::newRow("a board that has one, where ours had none")
            << board() << sighting({listed(12, {4}, std::string("LOOP-9"))})
            << usb::BoardState::Back << 0;
        // Where the platform names no ports, only a serial number tells.
        usb::BoardRecord placeless = board();
        placeless.identity.ports.clear();
        QTest::newRow("no ports, no serial: at a new address")
            << placeless << sighting({listed(12, {})}) << usb::BoardState::Gone << 0;
        QTest::newRow("no ports, no serial: where it was")
            << placeless << sighting({listed(7, {})}) << usb::BoardState::Present << 0;
    }
    void verdict() {
        QFETCH(usb::BoardRecord, board);
        QFETCH(usb::BoardSighting, seen);
        QFETCH(usb::BoardState, state);
        QFETCH(int, back);
        const usb::BoardVerdict verdict = usb::judge_board(board, seen);
        QCOMPARE(int(verdict.state), int(state));
        if (state == usb::BoardState::Back)
            QCOMPARE(verdict.back, size_t(back));
    }
};

QTEST_GUILESS_MAIN(TestBoardPresence)
#include "tst_boardpresence.moc"
