// SPDX-License-Identifier: GPL-3.0-or-later
// The USB core's reading of endpoint descriptors, which the window and
// pipegauge share: what one service interval carries.
#include "usb/descriptors.h"
#include "usb/stringdescriptor.h"

#include <QtTest>

// Feeds hand-made descriptor values to the USB core's reading functions and compares the results,
// so no device is needed. Three of the tests are table-driven: Qt Test runs the function ending in
// _data first, then its partner once per row, which fetches the columns by the names and types
// declared there. The last test builds a whole configuration in local structs and records what the
// endpoint walk reports. The tests share no state.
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
        // 0x1200 is 0x0200 with bits 11-12 reading 2. On a periodic endpoint that would make 3 x
        // 512 = 1536; the bulk type must keep it at 512.
        QTest::newRow("bulk, stray multiplier bits")
            << int(LIBUSB_TRANSFER_TYPE_BULK) << 0x1200 << 512u;
        QTest::newRow("interrupt 64") << int(LIBUSB_TRANSFER_TYPE_INTERRUPT) << 0x0040 << 64u;
        // 0x0c00 splits into a size of 0x400 = 1024 in the low 11 bits and 1 in bits 11-12: one
        // extra transaction, so 2 x 1024 = 2048.
        QTest::newRow("interrupt 2 x 1024")
            << int(LIBUSB_TRANSFER_TYPE_INTERRUPT) << 0x0c00 << 2048u;
        QTest::newRow("isochronous 3 x 1024")
            << int(LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) << 0x1400 << 3072u;
        QTest::newRow("isochronous 1023")
            << int(LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) << 0x03ff << 1023u;
        // A size of 0 is a valid answer of 0 bytes, not an error.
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

    // bInterval counts frames for full-speed interrupt endpoints and is an
    // exponent everywhere else; bulk endpoints have no service interval.
    void service_interval_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("speed");
        QTest::addColumn<int>("bInterval");
        QTest::addColumn<int>("count"); // -1: none
        // This column and the next are compared only when an interval exists; in rows with a count
        // of -1 their values are just fillers.
        QTest::addColumn<bool>("microframes");
        QTest::addColumn<unsigned>("microseconds");
        const int iso = int(usb::TransferType::Isochronous);
        const int interrupt = int(usb::TransferType::Interrupt);
        QTest::newRow("full-speed interrupt, 10 frames")
            << interrupt << int(LIBUSB_SPEED_FULL) << 10 << 10 << false << 10000u;
        QTest::newRow("low-speed interrupt, 255 frames")
            << interrupt << int(LIBUSB_SPEED_LOW) << 255 << 255 << false << 255000u;
        // The exponent is bInterval - 1: 4 gives 2^3 = 8 frames of 1 ms, 8000 microseconds. The
        // next row has the same 4 at high speed, where 8 microframes of 125 microseconds make
        // 1000.
        QTest::newRow("full-speed isochronous, 2^3 frames")
            << iso << int(LIBUSB_SPEED_FULL) << 4 << 8 << false << 8000u;
        QTest::newRow("high-speed interrupt, 2^3 microframes")
            << interrupt << int(LIBUSB_SPEED_HIGH) << 4 << 8 << true << 1000u;
        QTest::newRow("high-speed isochronous, every microframe")
            << iso << int(LIBUSB_SPEED_HIGH) << 1 << 1 << true << 125u;
        // 16 is the largest exponent value accepted: 32768 x 125 = 4096000 microseconds. The row
        // after it goes one past the limit and must give no interval.
        QTest::newRow("SuperSpeed interrupt, 2^15 microframes")
            << interrupt << int(LIBUSB_SPEED_SUPER) << 16 << 32768 << true << 4096000u;
        QTest::newRow("high speed, exponent too large")
            << interrupt << int(LIBUSB_SPEED_HIGH) << 17 << -1 << false << 0u;
        // As an exponent, 0 would mean 2^-1, so there is no interval to report.
        QTest::newRow("isochronous, bInterval 0")
            << iso << int(LIBUSB_SPEED_HIGH) << 0 << -1 << false << 0u;
        QTest::newRow("full-speed interrupt, bInterval 0")
            << interrupt << int(LIBUSB_SPEED_FULL) << 0 << -1 << false << 0u;
        QTest::newRow("bulk, NAK rate 4")
            << int(usb::TransferType::Bulk) << int(LIBUSB_SPEED_HIGH) << 4 << -1 << false << 0u;
    }
    void service_interval() {
        QFETCH(int, type);
        QFETCH(int, speed);
        QFETCH(int, bInterval);
        QFETCH(int, count);
        const std::optional<usb::ServiceInterval> interval = usb::service_interval(
            static_cast<usb::TransferType>(type), speed, static_cast<uint8_t>(bInterval));
        // A missing interval is mapped to -1, which no real count can equal, so one comparison
        // checks both presence and count. A mismatch returns from the test here.
        QCOMPARE(interval ? int(interval->count) : -1, count);
        // Rows without an interval stop here, as an empty optional must not be dereferenced.
        if (interval) {
            QTEST(interval->microframes, "microframes");
            QTEST(interval->microseconds(), "microseconds");
        }
    }

    // What firmware puts in a string descriptor, as text that is always
    // valid UTF-8: surrogate pairs joined, broken ones and an odd byte
    // replaced.
    void string_descriptor_text_data() {
        QTest::addColumn<QByteArray>("utf16le");
        QTest::addColumn<QByteArray>("utf8");
        // The explicit length keeps the embedded zero bytes, at which a plain literal would be cut
        // off. The literal is split because "\0" followed directly by "3" would be read as one
        // octal escape.
        QTest::newRow("ASCII") << QByteArray("F\0X\0"
                                             "3\0",
                                             6)
                               << QByteArray("FX3");
        QTest::newRow("Latin-1 and beyond")
            << QByteArray("\xe9\0\xac\x20", 4) << QByteArray("\xc3\xa9\xe2\x82\xac");
        // The units are D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in
        // UTF-8.
        QTest::newRow("surrogate pair")
            << QByteArray("\x3d\xd8\x00\xde", 4) << QByteArray("\xf0\x9f\x98\x80");
        // Only the broken unit is replaced; the letter after it must survive. The split literals
        // keep "A" out of the hex escape before it.
        QTest::newRow("lone high surrogate, then a letter") << QByteArray("\x3d\xd8"
                                                                          "A\0",
                                                                          4)
                                                            << QByteArray("\xef\xbf\xbd"
                                                                          "A");
        QTest::newRow("lone low surrogate")
            << QByteArray("\x00\xde", 2) << QByteArray("\xef\xbf\xbd");
        // Three bytes hold one whole unit and a leftover, which becomes one U+FFFD instead of
        // being dropped.
        QTest::newRow("odd last byte") << QByteArray("A\0B", 3) << QByteArray("A\xef\xbf\xbd");
        QTest::newRow("C1 control kept as a character")
            << QByteArray("\x9b\0", 2) << QByteArray("\xc2\x9b");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void string_descriptor_text() {
        QFETCH(QByteArray, utf16le);
        QFETCH(QByteArray, utf8);
        // The length passed is in bytes, not in 16-bit units, which is how an odd last byte can be
        // noticed.
        const std::string text = usb::utf8_from_utf16le(
            reinterpret_cast<const uint8_t*>(utf16le.constData()), size_t(utf16le.size()));
        QCOMPARE(QByteArray::fromStdString(text).toHex(' '), utf8.toHex(' '));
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
        // A setting without endpoints: it adds no line to the result but still counts towards the
        // "of 2" of its interface.
        libusb_interface_descriptor idle{};
        idle.bInterfaceNumber = 1;
        libusb_interface_descriptor streaming{};
        streaming.bInterfaceNumber = 1;
        streaming.bAlternateSetting = 1;
        streaming.bNumEndpoints = 1;
        streaming.endpoint = &iso_in;
        const libusb_interface_descriptor second[] = {idle, streaming};

        // The configuration only points at these arrays and the structs above, so all of them must
        // outlive the walk.
        libusb_interface interfaces[2]{};
        interfaces[0].altsetting = &first;
        interfaces[0].num_altsetting = 1;
        interfaces[1].altsetting = second;
        interfaces[1].num_altsetting = 2;
        libusb_config_descriptor config{};
        // A value of 3 can't be mistaken for an index or a default of 0 or 1 in the result.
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
        // The order counts too: interfaces as they stand in the array. The extra parentheses stop
        // the macro from splitting the list at its comma.
        QCOMPARE(seen, (QStringList{"01 bulk conf 3 if 0 alt 0 of 1 payload 512",
                                    "82 isochronous conf 3 if 1 alt 1 of 2 payload 3072"}));
    }
};

// Runs with a QCoreApplication only, so no display is needed.
QTEST_GUILESS_MAIN(TestDescriptors)
#include "tst_descriptors.moc"
