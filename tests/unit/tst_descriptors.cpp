// SPDX-License-Identifier: GPL-3.0-or-later
// The USB core's reading of endpoint descriptors, which the window and
// pipegauge share: what one service interval carries.
#include "usb/descriptors.h"

#include <QtTest>

// Feeds hand-built libusb structures to the USB core's descriptor code and compares the results
// with worked values, so no device is opened. One data-driven test checks the bytes per service
// interval of single endpoints. The other lays out a whole configuration in local variables,
// linked by pointers as libusb links them, and compares one formatted line per reported endpoint,
// in order, with the expected list.
class TestDescriptors : public QObject {
    Q_OBJECT

private slots:
    // wMaxPacketSize bits 11-12 ask periodic high-speed endpoints for one or
    // two extra transactions per microframe; bulk endpoints have no such bits.
    void payload_per_interval_data() {
        QTest::addColumn<int>("attributes");
        QTest::addColumn<int>("max_packet_size");
        QTest::addColumn<unsigned>("payload");
        QTest::newRow("bulk 512") << int(LIBUSB_TRANSFER_TYPE_BULK) << 0x0200 << 512u;
        // 0x1200 is 512 plus bit 12. Read as a periodic endpoint it would give 3 x 512 = 1536, so
        // this row fails if the multiplier is applied to bulk endpoints too.
        QTest::newRow("bulk, stray multiplier bits")
            << int(LIBUSB_TRANSFER_TYPE_BULK) << 0x1200 << 512u;
        QTest::newRow("interrupt 64") << int(LIBUSB_TRANSFER_TYPE_INTERRUPT) << 0x0040 << 64u;
        // 0x0c00 is bit 11, one extra transaction, plus a size of 0x0400: 2 x 1024 = 2048. The
        // next row sets bit 12 instead, two extra: 3 x 1024 = 3072.
        QTest::newRow("interrupt 2 x 1024")
            << int(LIBUSB_TRANSFER_TYPE_INTERRUPT) << 0x0c00 << 2048u;
        QTest::newRow("isochronous 3 x 1024")
            << int(LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) << 0x1400 << 3072u;
        QTest::newRow("isochronous 1023")
            << int(LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) << 0x03ff << 1023u;
        QTest::newRow("no bandwidth") << int(LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) << 0 << 0u;
    }
    void payload_per_interval() {
        QFETCH(int, attributes);
        QFETCH(int, max_packet_size);
        QFETCH(unsigned, payload);
        libusb_endpoint_descriptor endpoint{};
        endpoint.bmAttributes = static_cast<uint8_t>(attributes);
        endpoint.wMaxPacketSize = static_cast<uint16_t>(max_packet_size);
        QCOMPARE(usb::payload_per_interval(endpoint), payload);
    }

    // Every endpoint of every setting, with where it lives and how many
    // settings its interface offers: what claiming needs.
    void walk_reports_where_each_endpoint_lives() {
        libusb_endpoint_descriptor bulk_out{};
        bulk_out.bEndpointAddress = 0x01;
        bulk_out.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        bulk_out.wMaxPacketSize = 512;
        libusb_endpoint_descriptor iso_in{};
        iso_in.bEndpointAddress = 0x82;
        iso_in.bmAttributes = LIBUSB_TRANSFER_TYPE_ISOCHRONOUS;
        iso_in.wMaxPacketSize = 0x1400;

        libusb_interface_descriptor first{};
        first.bInterfaceNumber = 0;
        first.bNumEndpoints = 1;
        first.endpoint = &bulk_out;
        // A setting without endpoints adds no line to the result, yet it must still count towards
        // the "of 2" reported for its interface.
        libusb_interface_descriptor idle{};
        idle.bInterfaceNumber = 1;
        libusb_interface_descriptor streaming{};
        streaming.bInterfaceNumber = 1;
        streaming.bAlternateSetting = 1;
        streaming.bNumEndpoints = 1;
        streaming.endpoint = &iso_in;
        // The array copies both descriptors, so their fields must be filled in before this point.
        // The settings lie side by side because altsetting points to the first of num_altsetting
        // elements.
        const libusb_interface_descriptor second[] = {idle, streaming};

        libusb_interface interfaces[2]{};
        interfaces[0].altsetting = &first;
        interfaces[0].num_altsetting = 1;
        interfaces[1].altsetting = second;
        interfaces[1].num_altsetting = 2;
        libusb_config_descriptor config{};
        // With a single configuration, the value 3 shows that this field is reported and not a
        // position.
        config.bConfigurationValue = 3;
        config.bNumInterfaces = 2;
        config.interface = interfaces;

        QStringList seen;
        usb::for_each_endpoint(config, [&](const usb::EndpointInfo& info) {
            seen << QString::asprintf("%02x %s conf %d if %d alt %d of %d payload %u", info.address,
                                      usb::transfer_type_name(info.type).c_str(),
                                      info.location.configuration, info.location.interface_number,
                                      info.location.alt_setting, info.location.alt_setting_count,
                                      info.payload_per_interval);
        });
        QCOMPARE(seen, (QStringList{"01 bulk conf 3 if 0 alt 0 of 1 payload 512",
                                    "82 isochronous conf 3 if 1 alt 1 of 2 payload 3072"}));
    }
};

QTEST_GUILESS_MAIN(TestDescriptors)
#include "tst_descriptors.moc"
