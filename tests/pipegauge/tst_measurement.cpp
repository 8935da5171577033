// SPDX-License-Identifier: GPL-3.0-or-later
// The parts of a measurement that need no USB: splitting a run into one-second
// intervals, the data pattern, the transfer sizes, and the report's lines.
#include "bandwidth/linesplitter.h"
#include "pipegauge/base/jsonline.h"
#include "pipegauge/base/textescape.h"
#include "pipegauge/engine/ring.h"
#include "pipegauge/engine/streampattern.h"
#include "pipegauge/engine/transferplan.h"
#include "pipegauge/engine/transferqueue.h"
#include "pipegauge/report/report.h"
#include "pipegauge/report/runpicture.h"
#include "pipegauge/results/latency.h"
#include "pipegauge/results/packetloss.h"
#include "pipegauge/results/periodsummary.h"
#include "pipegauge/results/ratemeter.h"
#include "tests/pipegauge/svgcheck.h"

#include <QChar>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <libusb.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>
#include <vector>

using namespace pipegauge;

Q_DECLARE_METATYPE(usb::TransferType)
Q_DECLARE_METATYPE(pipegauge::Direction)
Q_DECLARE_METATYPE(std::vector<int>)
Q_DECLARE_METATYPE(usb::UsbStack)

namespace {

RunDescription bulk_read() {
    RunDescription run;
    run.vendor_id = 0x04b4;
    run.product_id = 0x000c;
    run.bus = 1;
    run.address = 7;
    run.endpoint = 0x81;
    run.direction = Direction::Read;
    run.transfer_type = "bulk";
    run.speed = "high";
    run.max_packet_size = 512;
    run.transfer_size = 65536;
    run.depth = 8;
    run.seconds = 5;
    return run;
}

QJsonObject parse_json(const std::string& line) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        qWarning("not a JSON object: %s", line.c_str());
    return document.object();
}

} // namespace

class MeasurementTest : public QObject {
    Q_OBJECT

private slots:
    // A run of 3.25 s with the event loop noticing each second a little late:
    // boundaries stay on whole seconds, rates use the real interval lengths,
    // and the short tail counts in the total but not in the lowest/highest.
    void meter_splits_run_into_seconds() {
        RateMeter meter;
        meter.add(1'000'000, 0.4);
        QVERIFY(!meter.advance(0.99));
        meter.add(1'000'000, 0.99);
        const auto first = meter.advance(1.25); // late by 0.25 s
        QVERIFY(first);
        QCOMPARE(first->bytes, uint64_t(2'000'000));
        QCOMPARE(first->duration, 1.25);
        QCOMPARE(first->megabytes_per_second(), 1.6);
        QVERIFY(!meter.advance(1.9)); // the next boundary is 2.0, not 2.25
        meter.add(3'000'000, 1.9);
        const auto second = meter.advance(2.0);
        QVERIFY(second);
        QCOMPARE(second->duration, 0.75);
        QCOMPARE(second->megabytes_per_second(), 4.0);
        meter.add(500'000, 3.0);
        QVERIFY(meter.advance(3.0));
        meter.add(1'000'000, 3.25);
        const auto tail = meter.finish(3.25);
        QVERIFY(tail);
        QCOMPARE(tail->bytes, uint64_t(1'000'000));

        QCOMPARE(meter.total_bytes(), uint64_t(6'500'000));
        QCOMPARE(meter.total_seconds(), 3.25);
        QCOMPARE(meter.average_megabytes_per_second(), 2.0);
        // The tail (4 MB/s over 0.25 s) is left out of both extremes.
        QCOMPARE(*meter.min_megabytes_per_second(), 0.5);
        QCOMPARE(*meter.max_megabytes_per_second(), 4.0);
        QCOMPARE(meter.interval_count(), uint64_t(4));
    }

    void meter_watches_for_silence() {
        RateMeter meter;
        QCOMPARE(meter.seconds_without_data(1.5), 1.5); // nothing yet: since the start
        meter.add(10, 1.5);
        meter.add(0, 3.0); // an empty poll is not data
        QCOMPARE(meter.seconds_without_data(3.4), 1.9);
    }

    void meter_without_whole_interval_has_no_extremes() {
        RateMeter meter;
        meter.add(1000, 0.2);
        const auto only = meter.finish(0.3);
        QVERIFY(only);
        QVERIFY(!meter.min_megabytes_per_second());
        QVERIFY(!meter.max_megabytes_per_second());
        // An empty sliver after the last whole second is not worth a line.
        RateMeter exact;
        QVERIFY(exact.advance(1.0));
        QVERIFY(!exact.finish(1.01));
    }

    // mod63 is the kernel's: byte i of every max packet is i mod 63. The
    // table the patterns are cut from is as large as the largest block and
    // built from one period by copies of itself, so blocks near its end, and
    // periods that do not divide a power of two, are where a fault would
    // show; a run that checks nothing gets a table of two periods (block 0),
    // from which fills and checks of any length still come right.
    void pattern_fills_and_checks_across_periods_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("packet");
        QTest::addColumn<int>("block");
        QTest::addColumn<qulonglong>("offset");
        QTest::addColumn<int>("size");
        QTest::newRow("counter, aligned")
            << int(PatternKind::Counter) << 512 << 4096 << 0ull << 1024;
        QTest::newRow("counter, odd offset and size")
            << int(PatternKind::Counter) << 512 << 4096 << 1000001ull << 777;
        QTest::newRow("mod63, high-speed packets, wraps")
            << int(PatternKind::Mod63) << 512 << 4096 << 62ull << 1000;
        QTest::newRow("mod63, SuperSpeed packets, offset beyond 2^32")
            << int(PatternKind::Mod63) << 1024 << 4096 << 5000000000ull << 2100;
        QTest::newRow("counter, a whole 1 MiB block at an odd offset")
            << int(PatternKind::Counter) << 512 << (1 << 20) << 255ull << (1 << 20);
        QTest::newRow("mod63, 1023-byte packets, the end of a 1 MiB table")
            << int(PatternKind::Mod63) << 1023 << (1 << 20) << 1022ull << (1 << 20);
        QTest::newRow("mod63, 3072-byte packets, block just past a doubling")
            << int(PatternKind::Mod63) << 3072 << 3 * 4096 + 1 << 3071ull << 3 * 4096 + 1;
        QTest::newRow("counter, no table, longer than a period")
            << int(PatternKind::Counter) << 512 << 0 << 1000001ull << 5000;
        QTest::newRow("mod63, no table, longer than a packet")
            << int(PatternKind::Mod63) << 1024 << 0 << 1000ull << 3000;
        QTest::newRow("mod63, 1023-byte packets, no table, a 1 MiB write")
            << int(PatternKind::Mod63) << 1023 << 0 << 1022ull << (1 << 20);
    }

    void pattern_fills_and_checks_across_periods() {
        QFETCH(int, kind);
        QFETCH(int, packet);
        QFETCH(int, block);
        QFETCH(qulonglong, offset);
        QFETCH(int, size);
        const StreamPattern pattern(static_cast<PatternKind>(kind), size_t(block), 0,
                                    unsigned(packet));
        const auto expected = [&](uint64_t n) {
            return kind == int(PatternKind::Mod63) ? unsigned(n % unsigned(packet) % 63)
                                                   : unsigned(n % 256);
        };
        std::vector<uint8_t> data(static_cast<size_t>(size));
        pattern.fill(data.data(), data.size(), offset);
        for (size_t i = 0; i < data.size(); ++i)
            QCOMPARE(unsigned(data[i]), expected(offset + i));
        QCOMPARE(pattern.first_mismatch(data.data(), data.size(), offset), -1LL);
        // One bad byte is found exactly where it is, also as the very last byte.
        for (size_t bad : {size_t(0), data.size() / 2, data.size() - 1}) {
            std::vector<uint8_t> copy = data;
            copy[bad] ^= 0xff;
            QCOMPARE(pattern.first_mismatch(copy.data(), copy.size(), offset),
                     static_cast<long long>(bad));
        }
        // Checked at the wrong offset, the same data does not pass.
        QVERIFY(pattern.first_mismatch(data.data(), data.size(), offset + 1) >= 0);
    }

    // A transfer that ends in a short packet ends mod63's packet: the next
    // transfer starts the pattern again. The other patterns run on.
    void only_mod63_restarts_after_a_short_transfer() {
        const StreamPattern mod63(PatternKind::Mod63, 4096, 0, 512);
        QCOMPARE(mod63.next_transfer_offset(1000), uint64_t(1024));
        QCOMPARE(mod63.next_transfer_offset(1024), uint64_t(1024));
        QCOMPARE(mod63.next_transfer_offset(0), uint64_t(0));
        const StreamPattern counter(PatternKind::Counter, 4096);
        QCOMPARE(counter.next_transfer_offset(1000), uint64_t(1000));
        const StreamPattern random(PatternKind::Random, 4096, 7);
        QCOMPARE(random.next_transfer_offset(1001), uint64_t(1001));
    }

    // The random stream is the same bytes whichever pieces it is made in, so the
    // writer and the checker agree however a device re-chunks it; a different
    // seed, a single flipped bit and a swap of two bytes all show.
    void random_stream_is_one_stream_data() {
        QTest::addColumn<qulonglong>("offset");
        QTest::addColumn<int>("size");
        QTest::newRow("from the start") << 0ull << 9000;
        QTest::newRow("odd offset, past 2^32") << 5000000003ull << 4099;
    }
    void random_stream_is_one_stream() {
        QFETCH(qulonglong, offset);
        QFETCH(int, size);
        const StreamPattern pattern(PatternKind::Random, 16, 7);
        std::vector<uint8_t> whole(static_cast<size_t>(size));
        pattern.fill(whole.data(), whole.size(), offset);
        // Made again in odd pieces, byte by byte and through expected().
        std::vector<uint8_t> pieces(whole.size());
        for (size_t done = 0, step = 1; done < pieces.size(); done += step, step = step * 3 % 997)
            pattern.fill(pieces.data() + done, std::min(step, pieces.size() - done), offset + done);
        QVERIFY(pieces == whole);
        for (size_t i = 0; i < whole.size(); i += 97)
            QCOMPARE(pattern.expected(offset + i), whole[i]);
        QCOMPARE(pattern.first_mismatch(whole.data(), whole.size(), offset), -1LL);

        std::vector<uint8_t> flipped = whole;
        flipped[4097] ^= 0x10;
        QCOMPARE(pattern.first_mismatch(flipped.data(), flipped.size(), offset), 4097LL);
        std::vector<uint8_t> swapped = whole;
        std::swap(swapped[100], swapped[101]);
        if (whole[100] != whole[101])
            QCOMPARE(pattern.first_mismatch(swapped.data(), swapped.size(), offset), 100LL);
        const StreamPattern other(PatternKind::Random, 16, 8);
        QVERIFY(other.first_mismatch(whole.data(), whole.size(), offset) >= 0);
        // Not a short cycle: a block 64 KiB on does not repeat this one.
        QVERIFY(pattern.first_mismatch(whole.data(), whole.size(), offset + 65536) >= 0);
    }

    // Checking goes a slice and a block at a time: a bad byte is found exactly
    // wherever it sits, before a word boundary of the stream, inside a slice,
    // at the edge of a block or in the bytes after the last whole word.
    void random_check_finds_every_bad_byte() {
        const StreamPattern pattern(PatternKind::Random, 16384, 11);
        const uint64_t offset = 3 * StreamPattern::kRandomBlock - 5;
        std::vector<uint8_t> data(2 * StreamPattern::kRandomBlock + 13);
        pattern.fill(data.data(), data.size(), offset);
        for (size_t bad = 0; bad < data.size(); ++bad) {
            data[bad] ^= 0x01;
            const long long found = pattern.first_mismatch(data.data(), data.size(), offset);
            data[bad] ^= 0x01;
            if (found != static_cast<long long>(bad))
                QFAIL(qPrintable(QString("byte %1 flipped, found %2").arg(bad).arg(found)));
        }
        QCOMPARE(pattern.first_mismatch(data.data(), data.size(), offset), -1LL);
    }

    // What a device or a host gets wrong with whole pieces of the stream: a
    // transfer, a block or a packet that goes missing, comes twice or comes
    // from elsewhere. From `at` on, the bytes received are those of the
    // stream `shift` bytes further on; the check must fail within the first
    // word of the wrong piece.
    void random_stream_catches_misplaced_blocks_data() {
        QTest::addColumn<qulonglong>("start");
        QTest::addColumn<int>("at");
        QTest::addColumn<qlonglong>("shift");
        const qlonglong transfer = 65536;
        const auto block = qlonglong(StreamPattern::kRandomBlock);
        QTest::newRow("64 KiB transfer dropped") << 0ull << int(2 * transfer) << transfer;
        QTest::newRow("64 KiB transfer repeated") << 0ull << int(2 * transfer) << -transfer;
        QTest::newRow("one block dropped, odd start") << 5000000003ull << int(transfer) << block;
        QTest::newRow("one block repeated") << 0ull << int(3 * block) << -block;
        QTest::newRow("a block from far on") << 0ull << int(block) << 1000 * block;
        QTest::newRow("512-byte packet dropped") << 512ull << int(transfer + 512) << 512ll;
        QTest::newRow("one word dropped") << 0ull << 4000 << 8ll;
        QTest::newRow("one byte repeated") << 7ull << 77 << -1ll;
    }
    void random_stream_catches_misplaced_blocks() {
        QFETCH(qulonglong, start);
        QFETCH(int, at);
        QFETCH(qlonglong, shift);
        constexpr size_t kSize = 4 * 65536;
        const StreamPattern pattern(PatternKind::Random, kSize, 0xdeadbeef);
        std::vector<uint8_t> received(kSize);
        const auto boundary = static_cast<size_t>(at);
        pattern.fill(received.data(), boundary, start);
        pattern.fill(received.data() + boundary, kSize - boundary,
                     static_cast<uint64_t>(static_cast<long long>(start + boundary) + shift));
        const long long found = pattern.first_mismatch(received.data(), kSize, start);
        QVERIFY2(found >= at && found < at + 8, qPrintable(QString::number(found)));
    }

    // Latency quantiles are weighted by bytes and come within a bucket of the
    // true value, never below it (but for the rounding of a time that falls
    // on an edge): a microsecond below 64 µs, about 3 % above, so never more
    // than 4 % from 25 µs on. The maximum is exact.
    void latency_quantiles_weigh_bytes() {
        LatencyHistogram histogram;
        QVERIFY(!histogram.quantile(0.5));
        histogram.add(0.000040, 100);  // 40 µs for 100 bytes
        histogram.add(0.002000, 9800); // 2 ms for most of them
        histogram.add(0.150000, 100);  // a slow tail
        for (const auto& [fraction, truth] :
             {std::pair{0.001, 0.000040}, {0.5, 0.002}, {0.99, 0.002}, {0.999, 0.15}}) {
            const double found = *histogram.quantile(fraction);
            QVERIFY2(
                found >= truth * (1 - 1e-9) && found <= truth * 1.04,
                qPrintable(
                    QString("quantile %1: %2 s for %3 s").arg(fraction).arg(found).arg(truth)));
        }
        QCOMPARE(*histogram.max(), 0.15);
        QCOMPARE(histogram.bytes(), uint64_t(10000));
    }

    // The run parts before and after a reset are one run: merged, their
    // histograms give what one that took every time would.
    void latency_merges_run_parts() {
        LatencyHistogram before;
        LatencyHistogram after;
        LatencyHistogram whole;
        for (const auto& [seconds, bytes] :
             {std::pair{0.000040, 500}, {0.003, 300}, {0.0001, 200}}) {
            before.add(seconds, uint64_t(bytes));
            whole.add(seconds, uint64_t(bytes));
        }
        for (const auto& [seconds, bytes] : {std::pair{0.000020, 100}, {0.2, 50}}) {
            after.add(seconds, uint64_t(bytes));
            whole.add(seconds, uint64_t(bytes));
        }
        LatencyHistogram merged = before;
        merged.merge(after);
        merged.merge(LatencyHistogram());
        QCOMPARE(merged.bytes(), whole.bytes());
        QCOMPARE(*merged.min(), 0.000020);
        QCOMPARE(*merged.max(), 0.2);
        for (double fraction : {0.1, 0.5, 0.9, 0.99, 0.999})
            QCOMPARE(*merged.quantile(fraction), *whole.quantile(fraction));
        LatencyHistogram empty;
        empty.merge(after);
        QCOMPARE(*empty.min(), 0.000020);
    }

    // The loop's queue of stream pieces: in order through every wrap of its
    // block and every growth, against a deque doing the same, and a stream
    // that keeps within what was reserved (a put on for every one taken
    // off) never grows it.
    void ring_keeps_order_across_wraps_data() {
        QTest::addColumn<int>("reserved");
        QTest::addColumn<int>("held");   // how many the stream keeps at once
        QTest::addColumn<int>("growth"); // every so many steps one more is kept
        QTest::newRow("within what was reserved") << 8 << 8 << 0;
        QTest::newRow("one short of a power of two") << 7 << 7 << 0;
        QTest::newRow("nothing reserved") << 0 << 5 << 0;
        QTest::newRow("grows while wrapped") << 4 << 3 << 37;
    }
    void ring_keeps_order_across_wraps() {
        QFETCH(int, reserved);
        QFETCH(int, held);
        QFETCH(int, growth);
        Ring<std::pair<int, double>> ring;
        ring.reserve(size_t(reserved));
        const size_t capacity = ring.capacity();
        std::deque<std::pair<int, double>> model;
        int next = 0;
        for (int step = 0; step < 1000; ++step) {
            const int keep = held + (growth > 0 ? step / growth : 0);
            while (int(model.size()) < keep) {
                ring.push_back({next, next * 0.5});
                model.push_back({next, next * 0.5});
                ++next;
            }
            QCOMPARE(ring.size(), model.size());
            for (size_t i = 0; i < model.size(); ++i)
                QCOMPARE(ring[i], model[i]);
            ring.pop_front();
            model.pop_front();
            // Now and then one put on and taken back off, as a refused submit does.
            if (step % 7 == 3) {
                ring.push_back({-1, 0.0});
                ring.pop_back();
            }
        }
        QVERIFY(next > 1000);
        if (growth == 0 && reserved > 0)
            QCOMPARE(ring.capacity(), capacity);
        else
            QVERIFY(ring.capacity() >= size_t(held + (growth > 0 ? 999 / growth : 0)));
    }

    // Periods close with the second that reaches their end, however late it
    // closed; the run's last second closes the last, shorter one, so that the
    // periods cover the run; each counts the errors and incidents of its own
    // stretch.
    // A stream's loss as the summary and the ended line say it: the share
    // with no more figures than it has, the gap in packets and in the bus's
    // own time for the endpoint's interval and speed, packets in the singular
    // when there is one.
    void packet_loss_in_words_data() {
        QTest::addColumn<std::vector<int>>("packets"); // 1 carried, 0 lost, in order
        QTest::addColumn<int>("bInterval");
        QTest::addColumn<int>("speed");
        QTest::addColumn<QString>("text");
        const auto stream = [](int carried, std::vector<int> tail) {
            std::vector<int> packets(size_t(carried), 1);
            packets.insert(packets.end(), tail.begin(), tail.end());
            return packets;
        };
        QTest::newRow("nothing lost")
            << stream(10, {}) << 1 << int(LIBUSB_SPEED_HIGH) << "0 packets lost (0 %)";
        QTest::newRow("one lost at full speed")
            << stream(99, {0}) << 1 << int(LIBUSB_SPEED_FULL)
            << "1 packet lost (1 %), longest gap 1 packet (1 ms)";
        QTest::newRow("the longest gap, not the last")
            << stream(245, {0, 0, 0, 1, 0, 1, 1, 1}) << 1 << int(LIBUSB_SPEED_HIGH)
            << "4 packets lost (1.6 %), longest gap 3 packets (375 µs)";
        QTest::newRow("bInterval 4 at high speed")
            << stream(7984, std::vector<int>(16, 0)) << 4 << int(LIBUSB_SPEED_HIGH)
            << "16 packets lost (0.2 %), longest gap 16 packets (16 ms)";
        QTest::newRow("a small share, a long interval")
            << stream(29997, {0, 0, 0}) << 16 << int(LIBUSB_SPEED_FULL)
            << "3 packets lost (0.01 %), longest gap 3 packets (98.3 s)";
        QTest::newRow("half lost at SuperSpeed")
            << stream(0, {1, 0, 1, 0}) << 1 << int(LIBUSB_SPEED_SUPER)
            << "2 packets lost (50 %), longest gap 1 packet (125 µs)";
    }

    void packet_loss_in_words() {
        QFETCH(std::vector<int>, packets);
        QFETCH(int, bInterval);
        QFETCH(int, speed);
        PacketLoss loss;
        loss.interval = isochronous_interval(uint8_t(bInterval), speed);
        for (const int carried : packets) {
            if (carried)
                loss.carried();
            else
                loss.lost_packet(1024);
        }
        QTEST(QString::fromStdString(packet_loss_text(loss)), "text");
        QCOMPARE(loss.lost_bytes, uint64_t(std::count(packets.begin(), packets.end(), 0)) * 1024);
    }

    void periods_cover_the_run() {
        PeriodSummaries periods(2);
        struct Second {
            double elapsed;
            uint64_t bytes;
            uint64_t errors; // the run's so far
            uint64_t incidents;
            bool last;
        };
        const Second seconds[] = {{1.00, 1000000, 0, 0, false},
                                  {2.04, 3000000, 1, 0, false},
                                  {3.00, 2000000, 1, 1, false},
                                  {4.10, 0, 4, 2, false},
                                  {4.60, 500000, 4, 2, true}};
        std::vector<PeriodFigures> closed;
        double previous = 0;
        for (const Second& second : seconds) {
            const IntervalSample sample{second.elapsed, second.elapsed - previous, second.bytes};
            previous = second.elapsed;
            if (auto period = periods.add(sample, second.errors, second.incidents, second.last))
                closed.push_back(*period);
        }
        QCOMPARE(closed.size(), size_t(3));
        QCOMPARE(closed[0].from, 0.0);
        QCOMPARE(closed[0].to, 2.04);
        QCOMPARE(closed[0].bytes, uint64_t(4000000));
        QCOMPARE(*closed[0].min_mb_per_s, 1.0);
        QVERIFY(std::abs(*closed[0].max_mb_per_s - 3.0 / 1.04) < 1e-9);
        QVERIFY(std::abs(closed[0].mean_mb_per_s - 4.0 / 2.04) < 1e-9);
        QCOMPARE(closed[0].errors, uint64_t(1));
        QCOMPARE(closed[1].from, 2.04);
        QCOMPARE(closed[1].to, 4.10);
        QCOMPARE(*closed[1].min_mb_per_s, 0.0);
        QCOMPARE(closed[1].errors, uint64_t(3));
        QCOMPARE(closed[1].incidents, uint64_t(2));
        QCOMPARE(closed[2].to, 4.60);
        QCOMPARE(closed[2].bytes, uint64_t(500000));
        QCOMPARE(closed[2].errors, uint64_t(0));
        QCOMPARE(closed[2].incidents, uint64_t(0));
        // The last second, at 0.5 s, is long enough to be rated.
        QCOMPARE(*closed[2].min_mb_per_s, 1.0);
        QVERIFY(!PeriodSummaries(0).add(IntervalSample{1, 1, 1}, 0, 0, true));
    }

    // The log-scale rows a histogram is shown in: four to a doubling, edge
    // to edge, every count in the row that holds its time, none lost; the
    // minimum exact.
    void latency_rows_hold_every_count() {
        LatencyHistogram histogram;
        QVERIFY(histogram.quarter_octaves().empty());
        QVERIFY(!histogram.min());
        const double times[] = {0.0000005, 0.000003, 0.000090, 0.000130, 0.00124, 0.00131, 0.041};
        for (double seconds : times)
            histogram.add(seconds, 3);
        QCOMPARE(*histogram.min(), 0.0000005);
        const std::vector<LatencyBin> rows = histogram.quarter_octaves();
        uint64_t counted = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            counted += rows[i].count;
            QVERIFY(rows[i].to > rows[i].from);
            if (i > 0)
                QCOMPARE(rows[i].from, rows[i - 1].to);
            // Past 4 µs, four rows make a doubling.
            if (rows[i].from >= 4e-6 && i + 4 < rows.size())
                QCOMPARE(rows[i + 4].from, 2 * rows[i].from);
        }
        QCOMPARE(counted, uint64_t(21));
        for (double seconds : times) {
            const auto row = std::find_if(rows.begin(), rows.end(), [&](const LatencyBin& bin) {
                return seconds >= bin.from && seconds < bin.to;
            });
            QVERIFY2(row != rows.end() && row->count >= 3, qPrintable(QString::number(seconds)));
        }
        QCOMPARE(rows.front().from, 0.0);
        QVERIFY(rows.back().to > 0.041 && rows.back().to <= 0.041 * 1.25 + 1e-9);
        // The fine buckets the JSON carries hold the same counts.
        uint64_t fine = 0;
        for (const LatencyBin& bin : histogram.bins())
            fine += bin.count;
        QCOMPARE(fine, uint64_t(21));
    }

    // pipegauge escapes what the window escapes, in the window's words: over
    // every Unicode scalar value, its terminal form of the character is the
    // window's view of it. It may escape more only where the window's
    // Unicode tables are older (a character they do not know) and for the
    // two noncharacters XML refuses.
    void escapes_agree_with_the_window() {
        int differ = 0;
        QString first_difference;
        for (char32_t c = 0; c <= 0x10ffff; ++c) {
            if (c >= 0xd800 && c <= 0xdfff)
                continue;
            const QString character = QString::fromUcs4(&c, 1);
            const QByteArray utf8 = character.toUtf8();
            const std::string ours =
                escaped(std::string(utf8.constData(), size_t(utf8.size())), EscapeFor::Terminal);
            const QByteArray window = bandwidth::LineSplitter::visible(character).toUtf8();
            if (ours == window.toStdString())
                continue;
            const bool newer = QChar::category(uint(c)) == QChar::Other_NotAssigned;
            if (window == utf8 && (newer || c == 0xfffe || c == 0xffff))
                continue;
            if (differ++ == 0)
                first_difference = QString("U+%1: ours %2, the window's %3")
                                       .arg(uint(c), 4, 16, QChar('0'))
                                       .arg(QString::fromStdString(ours), QString(window));
        }
        QVERIFY2(differ == 0,
                 qPrintable(
                     QString("%1 characters differ; first %2").arg(differ).arg(first_difference)));
    }

    // One walk, three forms: what is escaped is the same in each (controls,
    // C1, format characters, bytes that are not UTF-8), each written as its
    // reader takes it; the markup of each form besides.
    void escapes_each_form_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("terminal");
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("plain") << QByteArray("abc 1.5 s") << QByteArray("abc 1.5 s")
                               << QByteArray("abc 1.5 s") << QByteArray("abc 1.5 s");
        QTest::newRow("ESC, TAB, LF, DEL")
            << QByteArray("a\x1b[2J\tb\nc\x7f") << QByteArray("a\\x1b[2J\tb\\x0ac\\x7f")
            << QByteArray("a\\x1b[2J\tb\\x0ac\\x7f")
            << QByteArray("a\\u001b[2J\\u0009b\\nc\\u007f");
        QTest::newRow("C1 control U+009B")
            << QByteArray("1\xc2\x9b"
                          "1m")
            << QByteArray("1\\x9b1m") << QByteArray("1\\x9b1m") << QByteArray("1\\u009b1m");
        QTest::newRow("right-to-left override U+202E")
            << QByteArray("exe.\xe2\x80\xae"
                          "txt")
            << QByteArray("exe.\\u202etxt") << QByteArray("exe.\\u202etxt")
            << QByteArray("exe.\\u202etxt");
        QTest::newRow("tag character U+E0041")
            << QByteArray("a\xf3\xa0\x81\x81"
                          "b")
            << QByteArray("a\\U000e0041b") << QByteArray("a\\U000e0041b")
            << QByteArray("a\\udb40\\udc41b");
        QTest::newRow("bytes that are not UTF-8")
            << QByteArray("\xff \xc0\xaf \xed\xa0\x80 \xe2\x80")
            << QByteArray("\\xff \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x80")
            << QByteArray("\\xff \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x80")
            << QByteArray("\\\\xff \\\\xc0\\\\xaf \\\\xed\\\\xa0\\\\x80 \\\\xe2\\\\x80");
        QTest::newRow("UTF-8 as it came, markup")
            << QByteArray("\xc2\xb5s <a> & \"b\" 'c' \\")
            << QByteArray("\xc2\xb5s <a> & \"b\" 'c' \\")
            << QByteArray("\xc2\xb5s &lt;a&gt; &amp; &quot;b&quot; &apos;c&apos; \\")
            << QByteArray("\xc2\xb5s <a> & \\\"b\\\" 'c' \\\\");
    }

    void escapes_each_form() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, terminal);
        QFETCH(QByteArray, xml);
        QFETCH(QByteArray, json);
        const std::string given(text.constData(), size_t(text.size()));
        QCOMPARE(QByteArray::fromStdString(escaped(given, EscapeFor::Terminal)), terminal);
        QCOMPARE(QByteArray::fromStdString(xml_text(given)), xml);
        const QByteArray quoted = QByteArray::fromStdString(json_string(given));
        QCOMPARE(quoted, "\"" + json + "\"");
        // Whatever the text held, the JSON parses, and to the text itself
        // where that was UTF-8.
        const QJsonDocument parsed = QJsonDocument::fromJson("[" + quoted + "]");
        QVERIFY2(parsed.isArray(), quoted.constData());
        if (QString::fromUtf8(text).toUtf8() == text)
            QCOMPARE(parsed.array().at(0).toString(), QString::fromUtf8(text));
    }

    // A picture stays well-formed whatever its texts hold, bounded however
    // long the run, and shows the incidents it is given on its time axis.
    void picture_is_well_formed_bounded_and_marks_incidents() {
        const std::string hostile = std::string("pipegauge <a> & \"b\" 'c' \x01 \xff \xc0\xaf ") +
                                    "\xc2\xb5s \xed\xa0\x80 \xe2\x80\xae";
        RunPicture picture(shell_words({"pipegauge", "0x04b4", "latency", hostile}), "MB/s");
        RunDescription run;
        run.direction = Direction::Loop;
        run.transfer_type = "bulk <&>";
        run.speed = "high";
        picture.describe(run);
        const int seconds = 5000;
        for (int second = 0; second < seconds; ++second)
            picture.add_rate(second, 1, 40 + (second % 7));
        picture.add_incident(1200, 300, "board gone <reset> & back");
        picture.add_incident(4000, 0, "a moment");
        LatencyHistogram latency;
        latency.add(0.001, 10);
        picture.set_latency(latency, "bytes");
        picture.set_summary("summary\n  line with \x1b[1m escape & <tag>");
        const std::string svg = picture.svg();
        const size_t points = static_cast<size_t>(std::count(svg.begin(), svg.end(), ','));
        QVERIFY2(points < 3 * RunPicture::kMaxPoints, qPrintable(QString::number(points)));

        QTemporaryDir directory;
        const QString path = directory.filePath("picture.svg");
        QVERIFY(!picture.write(path.toStdString()));
        const QString text = svgcheck::svg_text(path);
        QVERIFY2(!text.startsWith("XML error"), qPrintable(text));
        // Markup as itself, control characters and bytes that are not UTF-8 as
        // \xNN, a format character (here the right-to-left override, which
        // would show the rest of the command line backwards) as \uNNNN, UTF-8
        // as it came.
        QVERIFY2(text.contains(R"(<a> & "b")"), qPrintable(text));
        QVERIFY2(text.contains(QString::fromUtf8(R"(\x01 \xff \xc0\xaf )"
                                                 "\xc2\xb5s"
                                                 R"( \xed\xa0\x80 \u202e)")),
                 qPrintable(text));
        QVERIFY2(text.contains("board gone <reset> & back"), qPrintable(text));
        QVERIFY2(text.contains("incidents: 2"), qPrintable(text));
        QVERIFY2(text.contains("line with \\x1b[1m escape & <tag>"), qPrintable(text));
        QVERIFY2(text.contains("each point 8 seconds"), qPrintable(text));
#ifdef Q_OS_WIN
        QSKIP("the Windows build's tests have no SVG renderer (librsvg's rsvg-convert)");
#endif
        QString problem;
        const QImage image = svgcheck::rendered(path, problem);
        QVERIFY2(!image.isNull(), qPrintable(problem));
        // The incidents' red spans, over the chart's light grey.
        QVERIFY2(svgcheck::pixels_of(image, qRgb(0xf0, 0xab, 0xa8)) > 1000, "no incident drawn");
    }

    // Labels near the chart's right edge stay in the picture and clear of
    // each other: marks of a latency that sits at the top of its bar, an
    // incident late in the run with a long label, a failed run's verdict.
    void picture_labels_stay_in_the_picture_data() {
        QTest::addColumn<double>("latency");
        QTest::addColumn<int>("exit_status");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("isochronous");
        QTest::newRow("latency at the foot of its bin") << 0.000160 << 0 << 60 << false;
        QTest::newRow("latency near the top of its bin") << 0.001279 << 1 << 60 << false;
        QTest::newRow("latency of one second") << 0.99 << 7 << 60 << false;
        // Every note under the chart at once: the failure's moment, bytes
        // lost, failed transfers, lost packets and merged points.
        QTest::newRow("a long run cut short") << 0.000160 << 1 << 3000 << false;
        QTest::newRow("a long isochronous run cut short") << 0.000160 << 1 << 3000 << true;
    }
    void picture_labels_stay_in_the_picture() {
        QFETCH(double, latency);
        QFETCH(int, exit_status);
        QFETCH(int, seconds);
        QFETCH(bool, isochronous);
        RunPicture picture(shell_words({"pipegauge", "0x04b4", "0x00f0", "0x01", "loop"}), "MB/s");
        RunDescription run;
        run.direction = Direction::Loop;
        run.transfer_type = isochronous ? "isochronous" : "bulk";
        run.speed = "high";
        picture.describe(run);
        for (int second = 0; second < seconds; ++second) {
            picture.add_rate(second, 1, 40);
            if (isochronous && second % 700 == 0)
                picture.add_lost_packets(16);
        }
        picture.add_lost_bytes(seconds > 60 ? 123456789 : 0);
        const int late = seconds - 3;
        picture.add_incident(late, 2,
                             "incident 1: gone for 2.0 s, back at address 7; 65536 bytes in "
                             "flight were lost");
        picture.add_failed_transfers(late + 1, 1, 3);
        LatencyHistogram histogram;
        histogram.add(latency, 10);
        picture.set_latency(histogram, "bytes");
        picture.set_summary("summary\n  ended:     endpoint 0x81 stalled: the device answered "
                            "STALL (halt); the halt was cleared; 4096 bytes written never came "
                            "back, and this line goes on past the edge of the picture");
        picture.conclude(exit_status, seconds > 60);
        QTemporaryDir directory;
        const QString path = directory.filePath("picture.svg");
        QVERIFY(!picture.write(path.toStdString()));
#ifdef Q_OS_WIN
        QSKIP("the Windows build's tests have no SVG renderer (librsvg's rsvg-convert)");
#endif
        QSizeF size;
        QString problem;
        const QVector<svgcheck::TextBox> boxes = svgcheck::text_boxes(path, size, problem);
        QVERIFY2(!boxes.isEmpty(), qPrintable(problem));
        QVERIFY2(boxes.front().text.startsWith(exit_status == 0 ? "passed: " : "FAILED: "),
                 qPrintable(boxes.front().text));
        const QStringList faults = svgcheck::text_faults(boxes, size);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }

    // A run that a failure stopped before its first whole second has one
    // point: it is drawn across the time it covers, and the moment of the
    // failure is a black line at the end of the time axis with its own label.
    void picture_of_a_run_shorter_than_a_second() {
        RunPicture picture(shell_words({"pipegauge", "0x04b4", "0x00f0", "0x01", "loop"}), "MB/s");
        RunDescription run;
        run.direction = Direction::Loop;
        run.transfer_type = "bulk";
        run.speed = "high";
        picture.describe(run);
        picture.add_rate(0, 0.99, 40);
        picture.add_lost_bytes(4096);
        picture.set_summary("summary\n  ended:     loop mismatch at stream offset 2490373");
        picture.conclude(6, true);
        QTemporaryDir directory;
        const QString path = directory.filePath("short.svg");
        QVERIFY(!picture.write(path.toStdString()));
        const QString text = svgcheck::svg_text(path);
        QVERIFY2(text.contains("\nFAILED at 990 ms\n"), qPrintable(text));
        QVERIFY2(text.contains("no disconnects; the run FAILED at 990 ms (black line); 4096 bytes "
                               "never came back (gold mark at the end)\n"),
                 qPrintable(text));
        QVERIFY2(!text.contains("incidents: none"), qPrintable(text));
#ifdef Q_OS_WIN
        QSKIP("the Windows build's tests have no SVG renderer (librsvg's rsvg-convert)");
#endif
        QString problem;
        const QImage image = svgcheck::rendered(path, problem);
        QVERIFY2(!image.isNull(), qPrintable(problem));
        // The rate line, across the chart (880 pixels) where the dashed mean
        // does not cover it.
        const int rate = svgcheck::pixels_of(image, qRgb(0x08, 0x51, 0x9c));
        QVERIFY2(rate > 300, qPrintable(QString::number(rate)));
        // The failure's line at the chart's right edge (x 970), 220 pixels
        // high, where no text is.
        int failure = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 967; x <= 973; ++x)
                failure += qGray(image.pixel(x, y)) < 40 ? 1 : 0;
        }
        const int gold = svgcheck::pixels_of(image, qRgb(0xd4, 0xa0, 0x00));
        QVERIFY2(gold > 20, qPrintable(QString::number(gold)));
        QVERIFY2(failure > 400, qPrintable(QString::number(failure)));
    }

    void pattern_fills_more_than_one_reference_block() {
        const StreamPattern pattern(PatternKind::Counter, 16);
        std::vector<uint8_t> data(1000);
        pattern.fill(data.data(), data.size(), 250);
        for (size_t i = 0; i < data.size(); ++i)
            QCOMPARE(unsigned(data[i]), unsigned((250 + i) % 256));
        QCOMPARE(pattern.first_mismatch(data.data(), data.size(), 250), -1LL);
        data[999] = 0;
        QCOMPARE(pattern.first_mismatch(data.data(), data.size(), 250), 999LL);
    }

    // The queue left open on the command line follows the endpoint and, for
    // bulk, the link's speed; what the user asks for is kept.
    void transfer_sizes_data() {
        QTest::addColumn<usb::TransferType>("type");
        QTest::addColumn<pipegauge::Direction>("direction");
        QTest::addColumn<int>("speed");
        QTest::addColumn<int>("max_packet");
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("requested_depth");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("depth");
        QTest::addColumn<int>("iso_packets");
        QTest::addColumn<bool>("noted");
        const auto bulk = usb::TransferType::Bulk;
        const auto interrupt = usb::TransferType::Interrupt;
        const auto iso = usb::TransferType::Isochronous;
        const auto read = Direction::Read;
        const auto write = Direction::Write;
        const int full = LIBUSB_SPEED_FULL;
        const int high = LIBUSB_SPEED_HIGH;
        const int super = LIBUSB_SPEED_SUPER;
        QTest::newRow("bulk full speed")
            << bulk << read << full << 64 << 0 << 0 << 65536 << 8 << 0 << false;
        QTest::newRow("bulk high speed")
            << bulk << read << high << 512 << 0 << 0 << 1048576 << 4 << 0 << false;
        QTest::newRow("bulk loop at high speed")
            << bulk << Direction::Loop << high << 512 << 0 << 0 << 65536 << 8 << 0 << false;
        QTest::newRow("bulk loop at SuperSpeed")
            << bulk << Direction::Loop << super << 1024 << 0 << 0 << 65536 << 8 << 0 << false;
        QTest::newRow("bulk SuperSpeed")
            << bulk << write << super << 1024 << 0 << 0 << 262144 << 8 << 0 << false;
        QTest::newRow("bulk SuperSpeedPlus") << bulk << read << int(LIBUSB_SPEED_SUPER_PLUS) << 1024
                                             << 0 << 0 << 262144 << 8 << 0 << false;
        QTest::newRow("bulk speed unknown") << bulk << read << int(LIBUSB_SPEED_UNKNOWN) << 512 << 0
                                            << 0 << 65536 << 8 << 0 << false;
        QTest::newRow("bulk 1023, whole packets")
            << bulk << read << high << 1023 << 0 << 0 << 1025 * 1023 << 4 << 0 << false;
        QTest::newRow("bulk requested")
            << bulk << read << high << 512 << 4096 << 0 << 4096 << 4 << 0 << false;
        QTest::newRow("bulk depth requested")
            << bulk << read << high << 512 << 0 << 16 << 1048576 << 16 << 0 << false;
        QTest::newRow("bulk read of part packets")
            << bulk << read << high << 512 << 1000 << 0 << 1000 << 4 << 0 << true;
        QTest::newRow("bulk write of part packets")
            << bulk << write << high << 512 << 1000 << 0 << 1000 << 4 << 0 << false;
        QTest::newRow("interrupt default")
            << interrupt << read << high << 64 << 0 << 0 << 64 << 8 << 0 << false;
        QTest::newRow("interrupt high bandwidth")
            << interrupt << write << high << 3072 << 0 << 2 << 3072 << 2 << 0 << false;
        QTest::newRow("iso default")
            << iso << read << high << 1024 << 0 << 0 << 32 * 1024 << 8 << 32 << false;
        QTest::newRow("iso rounded down")
            << iso << read << high << 192 << 1000 << 0 << 960 << 8 << 5 << true;
        QTest::newRow("iso below one packet")
            << iso << read << high << 192 << 100 << 0 << 192 << 8 << 1 << true;
        QTest::newRow("iso capped")
            << iso << write << super << 1 << 5000 << 0 << 1024 << 8 << 1024 << true;
    }

    void transfer_sizes() {
        QFETCH(usb::TransferType, type);
        QFETCH(pipegauge::Direction, direction);
        QFETCH(int, speed);
        QFETCH(int, max_packet);
        QFETCH(int, requested);
        QFETCH(int, requested_depth);
        RunSettings options;
        options.direction = direction;
        options.transfer_size = static_cast<uint32_t>(requested);
        options.depth = static_cast<unsigned>(requested_depth);
        const TransferPlan plan =
            plan_transfers(options, type, static_cast<unsigned>(max_packet), speed);
        QTEST(int(plan.transfer_size), "size");
        QTEST(int(plan.depth), "depth");
        QTEST(int(plan.iso_packets), "iso_packets");
        QTEST(!plan.notes.empty(), "noted");
        if (type == usb::TransferType::Isochronous)
            QCOMPARE(plan.iso_packet_size * plan.iso_packets, plan.transfer_size);
    }

    // On WinUSB an isochronous transfer spans whole frames (an IN one that
    // does not is refused, "Invalid parameter"), its packet figures are
    // WinUSB's and said to be once, and a read of part packets keeps the rest
    // for the next read instead of overflowing. Linux plans as it always did.
    void plans_follow_the_stack_data() {
        QTest::addColumn<usb::UsbStack>("stack");
        QTest::addColumn<usb::TransferType>("type");
        QTest::addColumn<int>("speed");
        QTest::addColumn<int>("interval"); // bInterval
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("iso_packets");
        QTest::addColumn<QStringList>("notes");
        const auto iso = usb::TransferType::Isochronous;
        const int high = LIBUSB_SPEED_HIGH;
        const QString winusb_figures =
            "the isochronous packet figures are WinUSB's: libusb sends a failed transfer again "
            "once without telling, and counts every OUT packet as sent in full, so losses can go "
            "unseen";
        QTest::newRow("Linux, 5 packets")
            << usb::UsbStack::Linux << iso << high << 1 << 5 * 1024 << 5 << QStringList();
        QTest::newRow("WinUSB, the default 32 packets")
            << usb::UsbStack::WinUsb << iso << high << 1 << 0 << 32 << QStringList{winusb_figures};
        QTest::newRow("WinUSB, 12 packets to 8")
            << usb::UsbStack::WinUsb << iso << high << 1 << 12 * 1024 << 8
            << QStringList{"using 8 isochronous packets per transfer instead of 12: WinUSB takes "
                           "whole frames of 8 packets",
                           winusb_figures};
        QTest::newRow("WinUSB, 1 packet to a frame")
            << usb::UsbStack::WinUsb << iso << high << 1 << 1024 << 8
            << QStringList{"using 8 isochronous packets per transfer instead of 1: WinUSB takes "
                           "whole frames of 8 packets",
                           winusb_figures};
        QTest::newRow("WinUSB, every 4th microframe")
            << usb::UsbStack::WinUsb << iso << high << 3 << 3 * 1024 << 2
            << QStringList{"using 2 isochronous packets per transfer instead of 3: WinUSB takes "
                           "whole frames of 2 packets",
                           winusb_figures};
        QTest::newRow("WinUSB, full speed")
            << usb::UsbStack::WinUsb << iso << int(LIBUSB_SPEED_FULL) << 1 << 3 * 1024 << 3
            << QStringList{winusb_figures};
        QTest::newRow("UsbDk, 5 packets")
            << usb::UsbStack::UsbDk << iso << high << 1 << 5 * 1024 << 5 << QStringList();
        const QString part_packets =
            "reads of 1000 bytes are not a whole number of 1024-byte packets: ";
        QTest::newRow("Linux, part packets")
            << usb::UsbStack::Linux << usb::TransferType::Bulk << high << 0 << 1000 << 0
            << QStringList{part_packets + "a device that sends full packets will overflow"};
        QTest::newRow("WinUSB, part packets")
            << usb::UsbStack::WinUsb << usb::TransferType::Bulk << high << 0 << 1000 << 0
            << QStringList{part_packets +
                           "WinUSB keeps what a read has no room for for the next read, so "
                           "nothing overflows and the bytes arrive in order, cut in other places "
                           "than the device's packets"};
    }
    void plans_follow_the_stack() {
        QFETCH(usb::UsbStack, stack);
        QFETCH(usb::TransferType, type);
        QFETCH(int, speed);
        QFETCH(int, interval);
        QFETCH(int, requested);
        QFETCH(int, iso_packets);
        QFETCH(QStringList, notes);
        RunSettings options;
        options.direction = Direction::Read;
        options.transfer_size = static_cast<uint32_t>(requested);
        const TransferPlan plan =
            plan_transfers(options, type, 1024, speed, stack, static_cast<uint8_t>(interval));
        QCOMPARE(int(plan.iso_packets), iso_packets);
        QCOMPARE(plan.transfer_size, type == usb::TransferType::Isochronous
                                         ? plan.iso_packets * 1024u
                                         : unsigned(requested));
        QStringList given;
        for (const std::string& note : plan.notes)
            given << QString::fromStdString(note);
        QCOMPARE(given, notes);
    }

    // The stall line names the endpoint and says what the stack's report
    // proves: a STALL handshake on Linux, any device error on WinUSB.
    void stall_line_follows_the_stack_data() {
        QTest::addColumn<usb::UsbStack>("stack");
        QTest::addColumn<QString>("message");
        QTest::newRow("Linux") << usb::UsbStack::Linux
                               << "endpoint 0x81 stalled: the device answered STALL (halt)";
        QTest::newRow("WinUSB") << usb::UsbStack::WinUsb
                                << "endpoint 0x81 failed with a device error (reported as a stall)";
    }
    void stall_line_follows_the_stack() {
        QFETCH(usb::UsbStack, stack);
        QFETCH(QString, message);
        pipegauge::TransferFaults faults;
        faults.stalled(0x81, stack);
        QVERIFY(faults.failure());
        QCOMPARE(faults.failure()->outcome, pipegauge::Outcome::Stall);
        QCOMPARE(QString::fromStdString(faults.failure()->message), message);
        QCOMPARE(faults.stalled_endpoint(), std::optional<uint8_t>(0x81));
    }

    // Beyond Linux's usbfs cap the submission would fail part-way with a bare
    // "Insufficient memory": the plan is refused first, in words. Where the cap
    // is unknown or switched off, pipegauge's own bound still holds, so that an
    // absurd plan never zero-fills gigabytes before it fails.
    void memory_in_flight_data() {
        QTest::addColumn<unsigned>("size");
        QTest::addColumn<unsigned>("depth");
        QTest::addColumn<unsigned>("directions");
        QTest::addColumn<int>("limit"); // -1: the system does not say
        QTest::addColumn<QString>("problem");
        // The defaults fit Linux's default cap, a loop's (both ways) too.
        QTest::newRow("a loop's default") << 65536u << 8u << 2u << 16 << QString();
        QTest::newRow("high speed's default") << 1048576u << 4u << 1u << 16 << QString();
        QTest::newRow("SuperSpeed's default") << 262144u << 8u << 1u << 16 << QString();
        // usbfs charges each transfer about a kilobyte beside its buffer.
        QTest::newRow("the cap less the bookkeeping") << 1047552u << 16u << 1u << 16 << QString();
        QTest::newRow("loop, the cap less the bookkeeping")
            << 1047552u << 8u << 2u << 16 << QString();
        QTest::newRow("buffers of exactly the cap")
            << 1048576u << 16u << 1u << 16
            << "16 transfers of 1048576 bytes in flight need 17 MiB, more than the 16 MiB that "
               "Linux allows for USB transfers (usbfs_memory_mb); use a smaller --size or "
               "--depth, or raise /sys/module/usbcore/parameters/usbfs_memory_mb";
        QTest::newRow("no cap, within our bound") << 16777216u << 16u << 1u << 0 << QString();
        QTest::newRow("one byte over")
            << 1048577u << 16u << 1u << 16
            << "16 transfers of 1048577 bytes in flight need 17 MiB, more than the 16 MiB that "
               "Linux allows for USB transfers (usbfs_memory_mb); use a smaller --size or "
               "--depth, or raise /sys/module/usbcore/parameters/usbfs_memory_mb";
        QTest::newRow("loop, one byte over")
            << 1048577u << 8u << 2u << 16
            << "8 transfers of 1048577 bytes each way in flight need 17 MiB, more than the 16 MiB "
               "that Linux allows for USB transfers (usbfs_memory_mb); use a smaller --size or "
               "--depth, or raise /sys/module/usbcore/parameters/usbfs_memory_mb";
        const QString beyond_bound =
            "256 transfers of 16777216 bytes in flight need 4096 MiB, more than the 256 MiB that "
            "pipegauge allows itself; use a smaller --size or --depth";
        QTest::newRow("cap unknown") << 16777216u << 256u << 1u << -1 << beyond_bound;
        QTest::newRow("no cap") << 16777216u << 256u << 1u << 0 << beyond_bound;
        QTest::newRow("cap raised past our bound")
            << 16777216u << 256u << 1u << 8192 << beyond_bound;
        QTest::newRow("loop, one byte over our bound")
            << 524289u << 256u << 2u << -1
            << "256 transfers of 524289 bytes each way in flight need 257 MiB, more than the 256 "
               "MiB that pipegauge allows itself; use a smaller --size or --depth";
    }
    void memory_in_flight() {
        QFETCH(unsigned, size);
        QFETCH(unsigned, depth);
        QFETCH(unsigned, directions);
        QFETCH(int, limit);
        QFETCH(QString, problem);
        const auto found = memory_in_flight_problem(
            size, depth, directions,
            limit < 0 ? std::nullopt : std::optional<uint64_t>(uint64_t(limit)));
        QCOMPARE(found ? QString::fromStdString(*found) : QString(), problem);
    }

    // However long a name or a figure, no line is cut short: a cut JSON line
    // is no JSON at all.
    void report_lines_are_never_cut() {
        RunDescription run = bulk_read();
        run.transfer_type = std::string(700, 'x');
        for (const bool json : {false, true}) {
            const Report report(json);
            for (const std::string& line : {report.start(run), report.loop_start(run)}) {
                QVERIFY2(line.find(run.transfer_type) != std::string::npos, line.c_str());
                if (json)
                    QVERIFY(!parse_json(line).isEmpty());
            }
        }
    }

    void text_report() {
        const Report report(false);
        const std::string start = report.start(bulk_read());
        QCOMPARE(QString::fromStdString(start),
                 QStringLiteral("pipegauge: reading from endpoint 0x81 of 04b4:000c (bus 1, "
                                "address 7): bulk, max packet 512 bytes, high speed (480 "
                                "Mbit/s)\ntransfers of 65536 bytes, 8 in flight, for 5 s"));

        IntervalSample sample;
        sample.elapsed = 2.004;
        sample.duration = 1.002;
        sample.bytes = 60'120'000;
        QCOMPARE(report.interval(sample),
                 std::string("   2.00 s       60120000 bytes      60.00 MB/s"));

        RunSummary summary;
        summary.total_bytes = 300'000'000;
        summary.seconds = 5.0;
        summary.average_mb_per_s = 60.0;
        summary.min_mb_per_s = 58.5;
        summary.max_mb_per_s = 61.25;
        summary.errors = 3;
        summary.verify = VerifyResult{"counter", 300'000'000, std::nullopt, 0, 0};
        const QString text = QString::fromStdString(report.summary(bulk_read(), summary));
        const QStringList lines = text.split(QLatin1Char('\n'));
        QCOMPARE(lines,
                 QStringList({"summary", "  direction: read",
                              "  endpoint:  0x81, bulk, max packet 512 bytes",
                              "  speed:     high speed (480 Mbit/s)",
                              "  total:     300000000 bytes in 5.00 s", "  average:   60.00 MB/s",
                              "  lowest:    58.50 MB/s (one-second rate)",
                              "  highest:   61.25 MB/s (one-second rate)", "  errors:    3",
                              "  verify:    passed, 300000000 bytes follow the counter "
                              "pattern",
                              "  ended:     run time over"}));
    }

    void text_summary_of_failed_run() {
        RunSummary summary;
        summary.outcome = Outcome::Disconnected;
        summary.message = "the device was disconnected during the run";
        summary.total_bytes = 1234;
        summary.seconds = 0.25;
        summary.verify = VerifyResult{"mod63", 100, 100, 0x00, 0x25};
        const QString text = QString::fromStdString(Report(false).summary(bulk_read(), summary));
        // Without a rate there is nothing to call a one-second rate.
        QVERIFY2(text.contains("\n  lowest:    n/a (no interval of 0.5 s or more)\n"
                               "  highest:   n/a (no interval of 0.5 s or more)\n"),
                 qPrintable(text));
        QVERIFY(text.contains("verify:    FAILED at stream offset 100: byte 0x00, expected 0x25 "
                              "(mod63 pattern)"));
        QVERIFY(text.endsWith("ended:     the device was disconnected during the run"));
    }

    // "passed" only when every byte was checked: never for a run that read
    // nothing, nor for a loop whose bytes did not all come back, whether
    // they were lost or still on their way when the wind-down was cut short.
    void verdict_needs_every_byte_data() {
        QTest::addColumn<bool>("loop");
        QTest::addColumn<qulonglong>("moved"); // read: checked; loop: looped
        QTest::addColumn<qulonglong>("lost");
        QTest::addColumn<qulonglong>("outstanding");
        QTest::addColumn<int>("wind_down");
        QTest::addColumn<QString>("verify_line");
        QTest::addColumn<QString>("wind_down_line"); // empty: none
        QTest::addColumn<bool>("passed");
        const int complete = int(WindDown::Complete);
        QTest::newRow("read, every byte follows")
            << false << 4096ull << 0ull << 0ull << complete
            << "passed, 4096 bytes follow the counter pattern" << QString() << true;
        QTest::newRow("read, nothing read")
            << false << 0ull << 0ull << 0ull << complete
            << "nothing to check, no data was read (counter pattern)" << QString() << false;
        QTest::newRow("loop, every byte back")
            << true << 4096ull << 0ull << 0ull << complete
            << "passed, 4096 bytes came back as written (random pattern, seed 9)" << QString()
            << true;
        QTest::newRow("loop, nothing came back")
            << true << 0ull << 524288ull << 0ull << complete
            << "FAILED, none of the 524288 bytes written came back (random pattern, seed 9)"
            << QString() << false;
        QTest::newRow("loop, some lost")
            << true << 4096ull << 512ull << 0ull << complete
            << "FAILED, 512 bytes written never came back; the 4096 that did came back as "
               "written (random pattern, seed 9)"
            << QString() << false;
        QTest::newRow("loop, wind-down at its bound")
            << true << 4096ull << 0ull << 700ull << int(WindDown::Bounded)
            << "incomplete, 4096 bytes came back as written and 700 still on their way were not "
               "checked (random pattern, seed 9)"
            << "reached its bound of 5 s, 700 bytes written still on their way back" << false;
        QTest::newRow("loop, wind-down ended by a stop")
            << true << 4096ull << 0ull << 700ull << int(WindDown::Stopped)
            << "incomplete, 4096 bytes came back as written and 700 still on their way were not "
               "checked (random pattern, seed 9)"
            << "ended by the stop request, 700 bytes written still on their way back" << false;
    }

    void verdict_needs_every_byte() {
        QFETCH(bool, loop);
        QFETCH(qulonglong, moved);
        QFETCH(qulonglong, lost);
        QFETCH(qulonglong, outstanding);
        QFETCH(int, wind_down);
        QFETCH(QString, verify_line);
        QFETCH(QString, wind_down_line);
        QFETCH(bool, passed);
        RunDescription run = bulk_read();
        std::string text;
        std::string json;
        if (loop) {
            run.direction = Direction::Loop;
            run.pattern = "random";
            run.seed = 9;
            run.verify = true;
            LoopSummary summary;
            summary.looped_bytes = moved;
            summary.lost_bytes = lost;
            summary.outstanding_bytes = outstanding;
            summary.wind_down = static_cast<WindDown>(wind_down);
            summary.wind_down_limit = 5;
            text = Report(false).loop_summary(run, summary);
            json = Report(true).loop_summary(run, summary);
            const QJsonObject end = parse_json(json);
            QCOMPARE(end["outstanding_bytes"].toDouble(), double(outstanding));
            QCOMPARE(end["wind_down"].toString(),
                     QString(wind_down_line.isEmpty()              ? "complete"
                             : wind_down == int(WindDown::Bounded) ? "bounded"
                                                                   : "stopped"));
        } else {
            RunSummary summary;
            summary.total_bytes = moved;
            summary.verify = VerifyResult{"counter", moved, std::nullopt, 0, 0};
            text = Report(false).summary(run, summary);
            json = Report(true).summary(run, summary);
        }
        const QString lines = QString::fromStdString(text);
        QVERIFY2(lines.contains("\n  verify:    " + verify_line + "\n"), qPrintable(lines));
        QCOMPARE(lines.contains("\n  wind-down: " + wind_down_line + "\n"),
                 !wind_down_line.isEmpty());
        QCOMPARE(lines.contains("  wind-down:"), !wind_down_line.isEmpty());
        QCOMPARE(parse_json(json)["verify"].toObject()["passed"].toBool(), passed);
    }

    // Every JSON line is one valid object, strings escaped, absent rates null.
    void json_report() {
        const Report report(true);
        RunDescription run = bulk_read();
        run.transfer_type = "isochronous";
        run.iso_packets = 32;
        const QJsonObject start = parse_json(report.start(run));
        QCOMPARE(start["event"].toString(), QStringLiteral("start"));
        QCOMPARE(start["vendor_id"].toString(), QStringLiteral("0x04b4"));
        QCOMPARE(start["endpoint"].toString(), QStringLiteral("0x81"));
        QCOMPARE(start["iso_packets"].toInt(), 32);

        IntervalSample sample;
        sample.elapsed = 1.0;
        sample.duration = 1.0;
        sample.bytes = 5'000'000'000ull; // beyond 32 bits
        const QJsonObject interval = parse_json(report.interval(sample));
        QCOMPARE(interval["bytes"].toDouble(), 5e9);
        QCOMPARE(interval["mb_per_s"].toDouble(), 5000.0);

        RunSummary summary;
        summary.outcome = Outcome::VerifyFailed;
        summary.message = "a \"quoted\" \\ message\n";
        summary.total_bytes = 42;
        summary.min_mb_per_s = 1.5;
        summary.verify = VerifyResult{"counter", 7, 7, 0xff, 0x07};
        const QJsonObject end = parse_json(report.summary(run, summary));
        QCOMPARE(end["event"].toString(), QStringLiteral("summary"));
        QCOMPARE(end["outcome"].toString(), QStringLiteral("verify failed"));
        QCOMPARE(end["message"].toString(), QString::fromStdString(summary.message));
        QCOMPARE(end["bytes"].toInt(), 42);
        QCOMPARE(end["min_mb_per_s"].toDouble(), 1.5);
        QVERIFY(end["max_mb_per_s"].isNull());
        const QJsonObject verify = end["verify"].toObject();
        QCOMPARE(verify["passed"].toBool(), false);
        QCOMPARE(verify["first_bad_offset"].toInt(), 7);
        QCOMPARE(verify["value"].toInt(), 0xff);
        QCOMPARE(verify["expected"].toInt(), 7);

        summary.verify.reset();
        QVERIFY(parse_json(report.summary(run, summary))["verify"].isNull());
    }

    // Every line that names the pattern stays JSON whatever the name holds.
    void json_pattern_is_escaped_on_every_line() {
        const Report report(true);
        RunDescription run = bulk_read();
        run.pattern = "a \"quoted\" \\ name";
        run.seed = 7;
        run.verify = true;
        const QString pattern = QString::fromStdString(run.pattern);
        QCOMPARE(parse_json(report.start(run))["pattern"].toString(), pattern);
        QCOMPARE(parse_json(report.loop_start(run))["pattern"].toString(), pattern);
        const QJsonObject loop = parse_json(report.loop_summary(run, LoopSummary{}));
        QCOMPARE(loop["verify"].toObject()["pattern"].toString(), pattern);
        RunSummary summary;
        summary.verify = VerifyResult{run.pattern, 7, {}, 0, 0};
        const QJsonObject end = parse_json(report.summary(run, summary));
        QCOMPARE(end["verify"].toObject()["pattern"].toString(), pattern);
    }
};

QTEST_GUILESS_MAIN(MeasurementTest)
#include "tst_measurement.moc"
