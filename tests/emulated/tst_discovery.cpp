// SPDX-License-Identifier: GPL-3.0-or-later
// Device and endpoint discovery and selection in the real window, through the
// real libusb, against emulated devices.
#include "app/usbtestapp.h"
#include "tests/emulated/emulatedusb.h"
#include "tests/support/windowlog.h"

#include <QComboBox>
#include <QPushButton>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

using usbemu::DeviceSpec;
using usbemu::EndpointSpec;
using usbemu::TransferType;

// Qt Test stores each data column as a QVariant, so the vector type must be a known metatype
// before at_start_data() can add it as a column and at_start() can fetch it.
Q_DECLARE_METATYPE(std::vector<usbemu::DeviceSpec>)

namespace {

// Item 0, the placeholder, is included and list order is kept, so comparing the result also
// catches a duplicated, missing or reordered entry.
QStringList items(const QComboBox* box) {
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

// Bit 7 of a USB endpoint address gives the direction, and the emulated behaviour follows from it:
// 0x81 & 0x80 is non-zero, so EP 81 becomes a Source, while 0x01 gives 0 and a Sink. Callers
// therefore set the direction through the address alone.
EndpointSpec endpoint(uint8_t address, TransferType type = TransferType::Bulk,
                      uint16_t max_packet = 512) {
    EndpointSpec ep;
    ep.address = address;
    ep.type = type;
    ep.max_packet_size = max_packet;
    ep.interval = type == TransferType::Bulk ? 0 : 1;
    ep.behaviour = (address & 0x80) ? usbemu::Behaviour::Source : usbemu::Behaviour::Sink;
    return ep;
}

// One interface whose alternate settings repeat its bulk endpoints, setting 1
// adding an isochronous pair, as audio and camera boards describe themselves.
DeviceSpec with_repeating_settings() {
    // The endpoints given here are the ones that the setting added below repeats.
    DeviceSpec described = EmulatedUsb::with_endpoints(
        0x04b4, 0x0006, {endpoint(0x01), endpoint(0x03), endpoint(0x81)});
    usbemu::AltSettingSpec alt1;
    alt1.number = 1;
    // EP 01, 03 and 81 appear again on purpose: a walk that listed each setting separately would
    // show them twice. Only EP 02 and EP 82 are new.
    alt1.endpoints = {endpoint(0x01), endpoint(0x03), endpoint(0x81),
                      endpoint(0x02, TransferType::Isochronous, 1024),
                      endpoint(0x82, TransferType::Isochronous, 1024)};
    described.configs[0].interfaces[0].alt_settings.push_back(alt1);
    return described;
}

// Kept in the order the window logs them: device, write endpoint, read endpoint. Tests also use
// single entries where only part of the choice is announced.
const QString kPreferredLines[] = {"Selected device: VID=04b4, PID=00f0",
                                   "Selected wr endpoint: EP 01 OUT",
                                   "Selected rd endpoint: EP 81 IN"};

} // namespace

// Each test first puts its own device set in place with replace_devices() and only then builds a
// USBTestApp, because the window reads the list and makes its first choice while it is
// constructed. The tests then drive the selectors and buttons directly and compare the log, the
// selector items and the window's device and endpoint members. Choosing an endpoint in a selector
// only shows it; select_endpoints() is what fills endpoint_out and endpoint_in, so tests that need
// held endpoints call it themselves.
class TestDiscovery : public QObject {
    Q_OBJECT

private slots:
    // What the window shows right after start, for the device sets that matter.
    void at_start_data() {
        // Values in each row are streamed in this column order, and the names and types must match
        // the QFETCH calls in at_start().
        QTest::addColumn<std::vector<DeviceSpec>>("devices");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QStringList>("write_items");
        QTest::addColumn<QStringList>("read_items");

        // These are the placeholders shown before any device is chosen. Once a device's endpoints
        // have been listed the wording changes to "writing" and "reading", so the text also tells
        // whether the selectors were filled.
        const QStringList wr_start{"Select a write endpoint"}, rd_start{"Select a read endpoint"};
        QTest::newRow("no device")
            << std::vector<DeviceSpec>{} << QStringList{"No USB devices found"}
            << "Select a USB device" << wr_start << rd_start;
        // The second device carries 04b4 as its product id, not its vendor id, so it must not
        // count as preferred. The expected log is empty because devices were found but none was
        // chosen.
        QTest::newRow("other vendors only")
            << std::vector<DeviceSpec>{EmulatedUsb::loopback(0x1234, 0x5678),
                                       EmulatedUsb::loopback(0x0483, 0x04b4)}
            << QStringList{} << "Select a USB device" << wr_start << rd_start;
        QTest::newRow("preferred device")
            << std::vector<DeviceSpec>{EmulatedUsb::loopback()}
            << QStringList{kPreferredLines[0], kPreferredLines[1], kPreferredLines[2]}
            << "VID: 04b4, PID: 00f0" << QStringList{"Select a writing endpoint", "EP 01 (OUT)"}
            << QStringList{"Select a reading endpoint", "EP 81 (IN)"};
        // The preferred device comes second and has no endpoints: it is still chosen, only the
        // device line is logged, and both endpoint selectors hold just their placeholder.
        QTest::newRow("preferred vendor, any product")
            << std::vector<DeviceSpec>{EmulatedUsb::loopback(0x1234, 0x0001),
                                       EmulatedUsb::with_endpoints(0x04b4, 0xbeef, {})}
            << QStringList{"Selected device: VID=04b4, PID=beef"} << "VID: 04b4, PID: beef"
            << QStringList{"Select a writing endpoint"} << QStringList{"Select a reading endpoint"};
        // The first OUT endpoint is taken, and with no IN endpoint the line about the read
        // endpoint is absent.
        QTest::newRow("two OUT endpoints, no IN")
            << std::vector<DeviceSpec>{EmulatedUsb::with_endpoints(
                   0x04b4, 0x0002, {endpoint(0x01), endpoint(0x02)})}
            << QStringList{"Selected device: VID=04b4, PID=0002", "Selected wr endpoint: EP 01 OUT"}
            << "VID: 04b4, PID: 0002"
            << QStringList{"Select a writing endpoint", "EP 01 (OUT)", "EP 02 (OUT)"}
            << QStringList{"Select a reading endpoint"};
        // Endpoints that are not bulk can be chosen too: EP 02 is the only OUT, and EP 83 is the
        // first of the two IN endpoints.
        QTest::newRow("interrupt and isochronous")
            << std::vector<DeviceSpec>{EmulatedUsb::with_endpoints(
                   0x04b4, 0x0003,
                   {endpoint(0x83, TransferType::Interrupt, 64),
                    endpoint(0x02, TransferType::Isochronous, 1024),
                    endpoint(0x84, TransferType::Isochronous, 1024)})}
            << QStringList{"Selected device: VID=04b4, PID=0003", "Selected wr endpoint: EP 02 OUT",
                           "Selected rd endpoint: EP 83 IN"}
            << "VID: 04b4, PID: 0003" << QStringList{"Select a writing endpoint", "EP 02 (OUT)"}
            << QStringList{"Select a reading endpoint", "EP 83 (IN)", "EP 84 (IN)"};
        // Each address once, however many settings describe it: the
        // isochronous endpoint stands apart, after the bulk ones.
        QTest::newRow("alternate settings repeating endpoints")
            << std::vector<DeviceSpec>{with_repeating_settings()}
            << QStringList{"Selected device: VID=04b4, PID=0006", "Selected wr endpoint: EP 01 OUT",
                           "Selected rd endpoint: EP 81 IN"}
            << "VID: 04b4, PID: 0006"
            << QStringList{"Select a writing endpoint", "EP 01 (OUT)", "EP 03 (OUT)", "EP 02 (OUT)"}
            << QStringList{"Select a reading endpoint", "EP 81 (IN)", "EP 82 (IN)"};
    }
    void at_start() {
        QFETCH(std::vector<DeviceSpec>, devices);
        QFETCH(QStringList, log);
        QFETCH(QString, device);
        QFETCH(QStringList, write_items);
        QFETCH(QStringList, read_items);
        EmulatedUsb::replace_devices(devices);

        USBTestApp window;
        QCOMPARE(windowlog::lines(window), log);
        // One more than the devices, for the placeholder at index 0.
        QCOMPARE(window.device_selector->count(), int(devices.size()) + 1);
        QCOMPARE(window.device_selector->currentText(), device);
        // The held device must be null exactly when the placeholder is showing.
        QCOMPARE(bool(window.device), device != QLatin1String("Select a USB device"));
        QCOMPARE(items(window.wr_endpoint_selector), write_items);
        QCOMPARE(items(window.rd_endpoint_selector), read_items);
        // Even with endpoints chosen in the selectors, none is held right after start.
        QVERIFY(!window.endpoint_in && !window.endpoint_out);
    }

    void later_preferred_device_wins() {
        EmulatedUsb::replace_devices({EmulatedUsb::loopback(0x04b4, 0x0a01),
                                      EmulatedUsb::loopback(0x1234, 0x0001),
                                      EmulatedUsb::loopback(0x04b4, 0x0a02)});
        USBTestApp window;
        // Whatever order libusb lists them in, the last preferred item is chosen.
        int last = -1;
        // Starts at 1 to skip the placeholder.
        for (int i = 1; i < window.device_selector->count(); ++i)
            if (window.device_selector->itemText(i).startsWith("VID: 04b4"))
                last = i;
        QCOMPARE(window.device_selector->currentIndex(), last);
        // The item text ends in the four hex digits of the product id, so "VID: 04b4, PID: 0a02"
        // gives "0a02".
        const QString pid = window.device_selector->currentText().right(4);
        QCOMPARE(windowlog::lines(window).first(), "Selected device: VID=04b4, PID=" + pid);
        // Three lines mean one device was announced with its two endpoints; choosing both
        // preferred devices in turn would log more.
        QCOMPARE(windowlog::lines(window).size(), 3);
    }

    void endpoint_only_in_alternate_setting() {
        // Created without endpoints, so whatever the selectors list must come from setting 1.
        DeviceSpec described = EmulatedUsb::with_endpoints(0x04b4, 0x0004, {});
        usbemu::AltSettingSpec alt1;
        alt1.number = 1;
        alt1.endpoints = {endpoint(0x01), endpoint(0x81)};
        described.configs[0].interfaces[0].alt_settings.push_back(alt1);
        EmulatedUsb::replace_devices({described});
        USBTestApp window;
        QCOMPARE(items(window.wr_endpoint_selector),
                 (QStringList{"Select a writing endpoint", "EP 01 (OUT)"}));
        // Each item's data carries the endpoint object itself. value() yields a null pointer if
        // the stored type differs, hence the check before it is dereferenced.
        const auto out =
            window.wr_endpoint_selector->currentData().value<std::shared_ptr<usb::UsbEndpoint>>();
        QVERIFY(out);
        QCOMPARE(int(out->location().alt_setting), 1);
    }

    // (b), (c), (d) and (e): refreshes and choices after a start with the
    // preferred device.
    void refresh_and_choose() {
        const auto ids = EmulatedUsb::replace_devices({EmulatedUsb::loopback()});
        USBTestApp window;
        // This copy keeps the first object alive, so the one made by the refresh cannot reuse its
        // address and the pointer comparison below is meaningful.
        const auto first_device = window.device;

        window.refresh_button->click(); // (b) same devices
        QCOMPARE(windowlog::lines(window),
                 (QStringList{kPreferredLines[0], kPreferredLines[1], kPreferredLines[2],
                              kPreferredLines[0], kPreferredLines[1], kPreferredLines[2]}));
        QVERIFY(window.device && window.device != first_device);

        window.select_endpoints(); // as a test start does
        window.log_output->clear();
        const auto held_out = window.endpoint_out;

        EmulatedUsb::replace_devices({EmulatedUsb::loopback(0x1234, 0x0001)});
        window.refresh_button->click(); // (c) only other vendors
        QCOMPARE(windowlog::lines(window), QStringList{});
        QVERIFY(!window.device);
        QCOMPARE(window.device_selector->currentIndex(), 0);
        // Losing the device clears neither the endpoint selectors nor the held endpoint; both
        // still refer to the board that has left the list.
        QCOMPARE(window.wr_endpoint_selector->currentText(), QStringLiteral("EP 01 (OUT)"));
        QCOMPARE(window.rd_endpoint_selector->currentText(), QStringLiteral("EP 81 (IN)"));
        QCOMPARE(window.endpoint_out, held_out);

        // Vendor 1234 is never chosen automatically, but an explicit choice lists its endpoints
        // and picks the first of each direction as usual.
        window.device_selector->setCurrentIndex(1); // (e) the user chooses a device
        QCOMPARE(windowlog::lines(window), (QStringList{"Selected device: VID=1234, PID=0001",
                                                        kPreferredLines[1], kPreferredLines[2]}));
        window.log_output->clear();
        window.device_selector->setCurrentIndex(0); // ... and the placeholder
        QVERIFY(!window.device);
        QCOMPARE(windowlog::lines(window), QStringList{});
        // The placeholder plus EP 01: dropping the device leaves the endpoint list as it was.
        QCOMPARE(window.wr_endpoint_selector->count(), 2);

        EmulatedUsb::replace_devices({});
        window.refresh_button->click(); // (d) none
        QCOMPARE(windowlog::lines(window), QStringList{"No USB devices found"});
        QCOMPARE(window.device_selector->count(), 1);
        QCOMPARE(window.wr_endpoint_selector->count(), 2);
        Q_UNUSED(ids);
    }

    void choose_another_endpoint() {
        EmulatedUsb::replace_devices({EmulatedUsb::with_endpoints(
            0x04b4, 0x0005, {endpoint(0x01), endpoint(0x02), endpoint(0x81)})});
        USBTestApp window;
        window.log_output->clear();
        // Index 0 is the placeholder and index 1 is EP 01, chosen at start, so index 2 is EP 02.
        window.wr_endpoint_selector->setCurrentIndex(2);
        QCOMPARE(windowlog::lines(window), QStringList{"Selected wr endpoint: EP 02 OUT"});
        QVERIFY(!window.endpoint_out); // held only from the next test start
        // With the placeholder showing, select_endpoints() leaves the write side null yet still
        // takes the read endpoint chosen at start.
        window.wr_endpoint_selector->setCurrentIndex(0);
        window.select_endpoints();
        QVERIFY(!window.endpoint_out);
        QCOMPARE(window.endpoint_in->bEndpointAddress(), uint8_t(0x81));
    }

    void clear_log_writes_choices_again() {
        EmulatedUsb::replace_devices({EmulatedUsb::loopback()});
        USBTestApp window;
        // An extra line that must vanish, which shows that the log was really emptied and not just
        // appended to.
        window.log(QStringLiteral("noise"));
        window.log_clear_button->click();
        QCOMPARE(windowlog::lines(window),
                 (QStringList{kPreferredLines[0], kPreferredLines[1], kPreferredLines[2]}));
        window.wr_endpoint_selector->setCurrentIndex(0);
        window.rd_endpoint_selector->setCurrentIndex(0);
        window.log_clear_button->click();
        // With both endpoint selectors on their placeholders, only the device is left to announce.
        QCOMPARE(windowlog::lines(window), QStringList{kPreferredLines[0]});
    }

    void malformed_configuration_keeps_what_was_listed() {
        DeviceSpec described = EmulatedUsb::loopback();
        usbemu::ConfigSpec second = described.configs[0];
        second.value = 2;
        described.configs.push_back(second);
        // Only the last configuration is malformed, so the first, an intact copy of the same
        // content, can still be read.
        described.malformed_last_config = true;
        EmulatedUsb::replace_devices({described});
        USBTestApp window;
        const QStringList lines = windowlog::lines(window);
        // value() returns an empty string past the end, so a log that is too short fails the
        // comparison instead of asserting.
        QCOMPARE(lines.value(0), kPreferredLines[0]);
        QVERIFY2(lines.value(1).startsWith("Error reading endpoints: "),
                 qPrintable(lines.join('|')));
        // The error comes between the device line and the endpoint choices: endpoints collected
        // before the failure are still listed and chosen.
        QCOMPARE(lines.mid(2), (QStringList{kPreferredLines[1], kPreferredLines[2]}));
        window.refresh_button->click(); // still usable
        // The refresh repeats the same four lines, error included, giving eight.
        QCOMPARE(windowlog::lines(window).size(), 2 * lines.size());
    }

    void device_gone_before_its_endpoint_walk() {
        // A vendor that is not preferred keeps the window from choosing the device at start, so
        // its endpoints are first walked after the unplug.
        const auto ids = EmulatedUsb::replace_devices({EmulatedUsb::loopback(0x1234, 0x0006)});
        USBTestApp window;
        QCOMPARE(window.device_selector->count(), 2);
        EmulatedUsb::unplug(ids[0]);
        window.device_selector->setCurrentIndex(1); // its item outlived the device
        const QStringList lines = windowlog::lines(window);
        QCOMPARE(lines.value(0), QStringLiteral("Selected device: VID=1234, PID=0006"));
        // libusb read the descriptors when it listed the device, so the walk
        // still lists its endpoints; the window stays usable.
        QCOMPARE(lines.mid(1), (QStringList{"Selected wr endpoint: EP 01 OUT",
                                            "Selected rd endpoint: EP 81 IN"}));
        window.refresh_button->click();
        QCOMPARE(windowlog::last_line(window), QStringLiteral("No USB devices found"));
    }

    // Held objects keep their device alive after every item that showed them is gone.
    void held_endpoints_outlive_their_items() {
        EmulatedUsb::replace_devices({EmulatedUsb::loopback()});
        USBTestApp window;
        window.select_endpoints();
        // A weak pointer observes the device without adding an owner that would hide a lost one.
        std::weak_ptr<usb::UsbDevice> listed_device = window.device;
        // Clearing the selectors destroys the items and the shared pointers in their data, leaving
        // endpoint_out and endpoint_in as the window's remaining hold on the device.
        window.device_selector->clear();
        window.wr_endpoint_selector->clear();
        window.rd_endpoint_selector->clear();
        QVERIFY(!window.device);
        QVERIFY(!listed_device.expired()); // the held endpoints keep it
        QCOMPARE(window.endpoint_out->device()->idVendor(), uint16_t(0x04b4));
        QCOMPARE(window.endpoint_in->device()->idProduct(), uint16_t(0x00f0));
        const std::vector<uint8_t> block(512, 0x5a);
        // Getting the same 512 bytes back shows that the device can still transfer data, not
        // merely that its object exists.
        window.endpoint_out->write(block);
        QCOMPARE(window.endpoint_in->read(512, 1000), block);
    }
};

// Supplies main() with the application object that widgets need and runs the private slots as
// tests. The .moc include below is needed because a Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestDiscovery)
#include "tst_discovery.moc"
