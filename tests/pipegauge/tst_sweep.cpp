// SPDX-License-Identifier: GPL-3.0-or-later
// pipegauge --sweep against emulated devices: the grid it plans from the
// endpoint and the link, every cell a real run, the table and its best
// queue, a failing cell, a stop, and the picture.
#include "tests/pipegauge/svgcheck.h"
#include "tests/usbemu/usbemu.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>

using namespace usbemu;
using namespace svgcheck;

Q_DECLARE_METATYPE(usbemu::DeviceSpec)
Q_DECLARE_METATYPE(usbemu::Fault)

namespace {

constexpr uint16_t kVendor = 0x1209;
constexpr uint16_t kProduct = 0x7a11;

EndpointSpec endpoint(uint8_t address, TransferType type, uint16_t max_packet, Behaviour behaviour,
                      uint8_t peer = 0) {
    EndpointSpec described;
    described.address = address;
    described.type = type;
    described.max_packet_size = max_packet;
    described.interval = type == TransferType::Bulk ? 0 : 1;
    described.behaviour = behaviour;
    described.peer = peer;
    return described;
}

DeviceSpec device_with(std::vector<EndpointSpec> endpoints, Speed speed = Speed::High) {
    DeviceSpec device = DeviceSpec::default_loopback();
    device.vendor_id = kVendor;
    device.product_id = kProduct;
    device.speed = speed;
    device.record_writes = false;
    device.configs.front().interfaces.front().alt_settings.front().endpoints = std::move(endpoints);
    return device;
}

// Bulk sink 0x01 and bulk source 0x81 of `packet` bytes, and a bulk loop
// 0x02/0x82.
DeviceSpec sink_and_source(Speed speed = Speed::High, uint16_t packet = 512) {
    return device_with({endpoint(0x01, TransferType::Bulk, packet, Behaviour::Sink),
                        endpoint(0x81, TransferType::Bulk, packet, Behaviour::Source),
                        endpoint(0x02, TransferType::Bulk, packet, Behaviour::Loopback, 0x82),
                        endpoint(0x82, TransferType::Bulk, packet, Behaviour::Loopback, 0x02)},
                       speed);
}

// An interrupt loop 0x03/0x83 of 1000-byte packets every microframe: sizes
// of whole packets are not powers of two.
DeviceSpec odd_interrupt_loop() {
    return device_with({endpoint(0x03, TransferType::Interrupt, 1000, Behaviour::Loopback, 0x83),
                        endpoint(0x83, TransferType::Interrupt, 1000, Behaviour::Loopback, 0x03)});
}

// A SuperSpeed bulk loop 0x01/0x81 of 1024-byte packets in bursts of 16.
DeviceSpec superspeed_loop() {
    EndpointSpec out = endpoint(0x01, TransferType::Bulk, 1024, Behaviour::Loopback, 0x81);
    EndpointSpec in = endpoint(0x81, TransferType::Bulk, 1024, Behaviour::Loopback, 0x01);
    out.max_burst = in.max_burst = 15;
    return device_with({out, in}, Speed::Super);
}

struct Run {
    int exit_code = -1;
    QByteArray out;
    QByteArray err;

    QString diagnostics() const {
        return QString("exit %1\nstdout:\n%2\nstderr:\n%3")
            .arg(exit_code)
            .arg(QString::fromUtf8(out), QString::fromUtf8(err));
    }
};

void prepare(QProcess& process) {
    // The child inherits UMOCKDEV_DIR, which the emulator put into our
    // environment; the preload library is what makes its libusb use it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("TALLYLOOP_USB_DEVICE"));
    const QString preload = environment.value("LD_PRELOAD");
    if (!preload.contains("libumockdev-preload"))
        environment.insert("LD_PRELOAD", preload.isEmpty()
                                             ? QStringLiteral("libumockdev-preload.so.0")
                                             : "libumockdev-preload.so.0:" + preload);
    process.setProcessEnvironment(environment);
}

QStringList sweep_args(const QString& endpoint, const QString& mode, const QStringList& extra) {
    return QStringList{QString::asprintf("0x%04x", kVendor), QString::asprintf("0x%04x", kProduct),
                       endpoint, mode, "--sweep"} +
           extra;
}

Run run_gauge(const QStringList& args, int timeout_ms = 120000) {
    QProcess process;
    prepare(process);
    process.start(QStringLiteral(PIPEGAUGE_PATH), args);
    Run run;
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished();
        run.err = "pipegauge did not end in time\n";
    }
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out += process.readAllStandardOutput();
    run.err += process.readAllStandardError();
    return run;
}

QList<QJsonObject> json_lines(const QByteArray& out) {
    QList<QJsonObject> objects;
    for (const QByteArray& line : out.trimmed().split('\n')) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return {};
        objects.push_back(document.object());
    }
    return objects;
}

QList<QJsonObject> events(const QList<QJsonObject>& lines, const QString& name) {
    QList<QJsonObject> found;
    for (const QJsonObject& line : lines) {
        if (line.value("event").toString() == name)
            found.push_back(line);
    }
    return found;
}

QList<int> ints(const QJsonValue& value) {
    QList<int> numbers;
    for (const QJsonValue& item : value.toArray())
        numbers.push_back(item.toInt());
    return numbers;
}

// "16 KiB × 4", as the sweep names a cell.
QString cell_name(int size, int depth) {
    const QString bytes = size % (1024 * 1024) == 0 ? QString("%1 MiB").arg(size / 1024 / 1024)
                          : size % 1024 == 0        ? QString("%1 KiB").arg(size / 1024)
                                                    : QString("%1 bytes").arg(size);
    return bytes + QString::fromUtf8(" \xc3\x97 ") + QString::number(depth);
}

// The progress lines of a text sweep: "[ 3/30] 16 KiB × 4   19.05 MB/s".
QStringList progress_lines(const QByteArray& out) {
    return QString::fromUtf8(out).split('\n').filter(QRegularExpression(R"(^\[\s*\d+/\d+\] )"));
}

} // namespace

class SweepTest : public QObject {
    Q_OBJECT

private slots:
    // The grid follows the endpoint and the link: whole packets of the
    // endpoint (of both, in a loop), sizes that end where a quarter of a cell
    // at the link's or the interval's rate ends, the depths up to --depth,
    // and the default queue measured too when the grid lacks it. Every cell
    // is a real run: their bytes add up to what the device moved.
    void grid_follows_the_endpoint_and_the_link_data() {
        QTest::addColumn<DeviceSpec>("device");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("counted"); // the endpoint whose bytes the cells add up to
        QTest::addColumn<int>("packet");
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<QList<int>>("depths");
        QTest::addColumn<QList<int>>("fallback"); // the default queue: size, depth

        const int k = 1024;
        // 1 MiB × 4 is past --size: measured after the grid.
        QTest::newRow("high-speed write up to 256 KiB")
            << sink_and_source()
            << sweep_args("0x01", "write", {"--size", "262144", "--time", "0.1", "--json"}) << 0x01
            << 512 << QList<int>{16 * k, 32 * k, 64 * k, 128 * k, 256 * k}
            << QList<int>{1, 2, 4, 8, 16, 32} << QList<int>{1024 * k, 4};
        // 1.5 MB/s × 0.2 s / 4 = 75 kB: 64 KiB is the last size.
        QTest::newRow("full-speed read, sizes end at the link")
            << sink_and_source(Speed::Full, 64)
            << sweep_args("0x81", "read", {"--depth", "2", "--time", "0.2", "--json"}) << 0x81 << 64
            << QList<int>{16 * k, 32 * k, 64 * k} << QList<int>{1, 2} << QList<int>{64 * k, 8};
        // 8 MB/s × 0.1 s / 4 = 200 kB; whole 1000-byte packets.
        QTest::newRow("interrupt loop of 1000-byte packets")
            << odd_interrupt_loop()
            << sweep_args("0x03", "loop", {"--depth", "2", "--time", "0.1", "--json"}) << 0x83
            << 1000 << QList<int>{16000, 32000, 65000, 131000} << QList<int>{1, 2}
            << QList<int>{1000, 8};
        QTest::newRow("SuperSpeed loop")
            << superspeed_loop()
            << sweep_args("0x01", "loop",
                          {"--size", "65536", "--depth", "4", "--time", "0.1", "--json"})
            << 0x81 << 1024 << QList<int>{16 * k, 32 * k, 64 * k} << QList<int>{1, 2, 4}
            << QList<int>{64 * k, 8};
    }

    void grid_follows_the_endpoint_and_the_link() {
        QFETCH(DeviceSpec, device);
        QFETCH(QStringList, args);
        QFETCH(int, counted);
        QFETCH(int, packet);
        QFETCH(QList<int>, sizes);
        QFETCH(QList<int>, depths);
        QFETCH(QList<int>, fallback);
        Emulator emulator;
        const DeviceId id = emulator.add_device(device);
        const Run run = run_gauge(args);
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        const QList<QJsonObject> lines = json_lines(run.out);
        QVERIFY2(!lines.isEmpty(), qPrintable(run.diagnostics()));
        const QList<QJsonObject> starts = events(lines, "sweep_start");
        const QList<QJsonObject> cells = events(lines, "sweep_cell");
        const QList<QJsonObject> ends = events(lines, "sweep");
        QCOMPARE(starts.size(), 1);
        QCOMPARE(ends.size(), 1);
        QCOMPARE(ints(starts[0].value("sizes")), sizes);
        QCOMPARE(ints(starts[0].value("depths")), depths);
        for (int size : sizes)
            QCOMPARE(size % packet, 0);
        const bool fallback_in_grid = sizes.contains(fallback[0]) && depths.contains(fallback[1]);
        const int expected_cells =
            static_cast<int>(sizes.size() * depths.size()) + (fallback_in_grid ? 0 : 1);
        QCOMPARE(cells.size(), expected_cells);
        QCOMPARE(ends[0].value("measured").toInt(), expected_cells);
        // Every cell of the grid in order of size, then depth; the default
        // queue last when the grid lacks it.
        qint64 bytes = 0;
        for (int i = 0; i < cells.size(); ++i) {
            const QJsonObject& cell = cells[i];
            const int size =
                i < sizes.size() * depths.size() ? sizes[i / depths.size()] : fallback[0];
            const int depth =
                i < sizes.size() * depths.size() ? depths[i % depths.size()] : fallback[1];
            QCOMPARE(cell.value("transfer_size").toInt(), size);
            QCOMPARE(cell.value("depth").toInt(), depth);
            QCOMPARE(cell.value("outcome").toString(), QStringLiteral("completed"));
            QVERIFY2(cell.value("mb_per_s").toDouble() > 0, qPrintable(run.diagnostics()));
            bytes += cell.value("bytes").toVariant().toLongLong();
        }
        QCOMPARE(bytes, static_cast<qint64>(emulator.byte_count(id, uint8_t(counted))));
        // The grid: a row per size, a rate per depth, each the cell's own.
        const QJsonArray grid = ends[0].value("grid").toArray();
        QCOMPARE(grid.size(), sizes.size());
        for (int row = 0; row < grid.size(); ++row) {
            const QJsonArray rates = grid[row].toObject().value("mb_per_s").toArray();
            QCOMPARE(grid[row].toObject().value("transfer_size").toInt(), sizes[row]);
            QCOMPARE(rates.size(), depths.size());
            for (int column = 0; column < rates.size(); ++column)
                QCOMPARE(rates[column].toDouble(),
                         cells[row * depths.size() + column].value("mb_per_s").toDouble());
        }
        const QJsonObject given = ends[0].value("default").toObject();
        QCOMPARE(given.value("transfer_size").toInt(), fallback[0]);
        QCOMPARE(given.value("depth").toInt(), fallback[1]);
    }

    // What a sweep cannot measure is refused before any cell, in one line:
    // an isochronous endpoint, whose rate its interval sets, and a link too
    // slow for a 16 KiB transfer in a quarter of a cell.
    void refused_before_any_cell_data() {
        QTest::addColumn<DeviceSpec>("device");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("line");
        EndpointSpec slow = endpoint(0x83, TransferType::Interrupt, 64, Behaviour::Source);
        slow.interval = 10;
        QTest::newRow("isochronous")
            << device_with({endpoint(0x84, TransferType::Isochronous, 1024, Behaviour::Source)})
            << sweep_args("0x84", "read", {}) << 3
            << "pipegauge: --sweep measures bulk and interrupt endpoints; 0x84 is isochronous";
        // 64 bytes every 10 ms: 6.4 kB/s, 1.6 kB in a quarter of 1 s.
        QTest::newRow("interrupt too slow")
            << device_with({slow}, Speed::Full) << sweep_args("0x83", "read", {"--time", "1"}) << 2
            << "pipegauge: --sweep: a transfer of 16 KiB takes more than a quarter of a 1 s cell "
               "at the 0.0064 MB/s that endpoint 0x83 moves at most; give each cell a longer "
               "--time";
    }

    void refused_before_any_cell() {
        QFETCH(DeviceSpec, device);
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, line);
        Emulator emulator;
        const DeviceId id = emulator.add_device(device);
        const Run run = run_gauge(args);
        QVERIFY2(run.exit_code == status, qPrintable(run.diagnostics()));
        QVERIFY2(QString::fromUtf8(run.err).startsWith(line), qPrintable(run.diagnostics()));
        QCOMPARE(run.out, QByteArray());
        QCOMPARE(emulator.claim_count(id), uint64_t(0));
    }

    // The best queue is the fastest cell, and the default's ratio is its rate
    // over the best's. A link with 2 ms of latency per transfer makes small
    // queues slow, so the grid has a real best to find: one 16 KiB transfer
    // at a time moves 16 KiB per 2.4 ms, a deep queue the link's 40 MB/s.
    // The text's table and its best line say what its progress lines said.
    void best_queue_is_the_fastest_cell() {
        DeviceSpec device = sink_and_source();
        device.rate_bytes_per_second = 40000000;
        device.latency_microseconds = 2000;
        Emulator emulator;
        emulator.add_device(device);
        const Run json =
            run_gauge(sweep_args("0x01", "write", {"--size", "131072", "--time", "0.2", "--json"}));
        QVERIFY2(json.exit_code == 0, qPrintable(json.diagnostics()));
        const QList<QJsonObject> lines = json_lines(json.out);
        const QList<QJsonObject> cells = events(lines, "sweep_cell");
        QVERIFY2(!cells.isEmpty() && events(lines, "sweep").size() == 1,
                 qPrintable(json.diagnostics()));
        const QJsonObject end = events(lines, "sweep").first();
        QJsonObject fastest;
        for (const QJsonObject& cell : cells) {
            if (fastest.isEmpty() ||
                cell.value("mb_per_s").toDouble() > fastest.value("mb_per_s").toDouble())
                fastest = cell;
        }
        const QJsonObject best = end.value("best").toObject();
        QCOMPARE(best.value("transfer_size").toInt(), fastest.value("transfer_size").toInt());
        QCOMPARE(best.value("depth").toInt(), fastest.value("depth").toInt());
        QCOMPARE(best.value("mb_per_s").toDouble(), fastest.value("mb_per_s").toDouble());
        const double slowest = cells.first().value("mb_per_s").toDouble(); // 16 KiB × 1
        QVERIFY2(slowest < 0.5 * best.value("mb_per_s").toDouble(), qPrintable(json.diagnostics()));
        QVERIFY2(best.value("depth").toInt() > 1, qPrintable(json.diagnostics()));
        // The default, 1 MiB × 4, is past --size and measured on its own.
        const QJsonObject given = end.value("default").toObject();
        QCOMPARE(cells.last().value("transfer_size").toInt(), 1024 * 1024);
        QCOMPARE(given.value("mb_per_s").toDouble(), cells.last().value("mb_per_s").toDouble());
        QVERIFY(qAbs(given.value("ratio_to_best").toDouble() -
                     given.value("mb_per_s").toDouble() / best.value("mb_per_s").toDouble()) <
                0.001);

        const Run text =
            run_gauge(sweep_args("0x01", "write", {"--size", "65536", "--time", "0.2"}));
        QVERIFY2(text.exit_code == 0, qPrintable(text.diagnostics()));
        const QStringList progress = progress_lines(text.out);
        QCOMPARE(progress.size(), 3 * 6 + 1);
        const QRegularExpression figure(R"(^\[\s*\d+/\d+\] (.+?)\s+([0-9.]+) MB/s)");
        QString best_cell;
        double best_rate = -1;
        const QString out = QString::fromUtf8(text.out);
        for (const QString& line : progress) {
            const QRegularExpressionMatch match = figure.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            const double rate = match.captured(2).toDouble();
            if (rate > best_rate) {
                best_rate = rate;
                best_cell = match.captured(1);
            }
        }
        QVERIFY2(
            out.contains(QRegularExpression("\nbest: +" + QRegularExpression::escape(best_cell) +
                                            QString::asprintf(", %.2f MB/s\n", best_rate))),
            qPrintable(text.diagnostics()));
        // Each row of the table holds its cells' figures.
        const QStringList rows = out.split('\n').filter(QRegularExpression(R"(^ +\d+ KiB +\d)"));
        QCOMPARE(rows.size(), 3);
        for (int row = 0; row < 3; ++row) {
            const QStringList words = rows[row].split(' ', Qt::SkipEmptyParts);
            QCOMPARE(words.size(), 2 + 6);
            for (int column = 0; column < 6; ++column)
                QCOMPARE(words[2 + column], figure.match(progress[row * 6 + column]).captured(2));
        }
    }

    // A cell that fails ends the sweep with its run's status and says which
    // cell it was; no later cell runs, and the table shows what was measured.
    void failing_cell_ends_the_sweep_data() {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("why"); // part of the failing cell's line
        QTest::newRow("loop mismatch")
            << "0x02"
            << "loop" << Fault{0x82, 40, FaultKind::Corrupt, 100} << 6 << "stream offset";
        QTest::newRow("write stalls")
            << "0x01"
            << "write" << Fault{0x01, 40, FaultKind::Stall, 0} << 1 << "stall";
        QTest::newRow("board goes away")
            << "0x81"
            << "read" << Fault{0x81, 40, FaultKind::Disconnect, 0} << 1 << "disconnected";
    }

    void failing_cell_ends_the_sweep() {
        QFETCH(QString, endpoint);
        QFETCH(QString, mode);
        QFETCH(Fault, fault);
        QFETCH(int, status);
        QFETCH(QString, why);
        QTemporaryDir folder;
        const QString svg = folder.filePath("sweep.svg");
        Emulator emulator;
        const DeviceId device = emulator.add_device(sink_and_source());
        emulator.add_fault(device, fault);
        const Run run = run_gauge(
            sweep_args(endpoint, mode, {"--size", "65536", "--time", "0.1", "--report", svg}));
        QVERIFY2(run.exit_code == status, qPrintable(run.diagnostics()));
        const auto done = static_cast<int>(progress_lines(run.out).size());
        QVERIFY2(done < 18, qPrintable(run.diagnostics()));
        const QString err = QString::fromUtf8(run.err);
        const QRegularExpressionMatch named =
            QRegularExpression(R"(pipegauge: sweep ended at cell (\d+) of (\d+), (.+?): (.*))")
                .match(err);
        QVERIFY2(named.hasMatch(), qPrintable(run.diagnostics()));
        QCOMPARE(named.captured(1).toInt(), done + 1);
        // A loop's default, 64 KiB × 8, is in the grid; the others' is past
        // --size and measured after it.
        QCOMPARE(named.captured(2).toInt(), 3 * 6 + (mode == "loop" ? 0 : 1));
        QCOMPARE(named.captured(3), cell_name(16384 << (done / 6), 1 << (done % 6)));
        QVERIFY2(named.captured(4).contains(why, Qt::CaseInsensitive),
                 qPrintable(run.diagnostics()));
        // The table so far: the cells not reached are marked so.
        const QString out = QString::fromUtf8(run.out);
        QVERIFY2(out.contains("MB/s by transfer size") && out.contains(".: not measured"),
                 qPrintable(run.diagnostics()));
        QVERIFY2(svg_text(svg).startsWith("FAILED: ended at cell " + named.captured(1) + " of "),
                 qPrintable(svg_text(svg)));
    }

    // SIGINT ends the sweep after the cell in flight with the table of the
    // cells measured, and status 0; the interrupted cell counts for nothing.
    void signal_stops_with_the_table_so_far() {
        Emulator emulator;
        emulator.add_device(sink_and_source());
        QTemporaryDir folder;
        const QString svg = folder.filePath("sweep.svg");
        QProcess process;
        prepare(process);
        process.start(
            QStringLiteral(PIPEGAUGE_PATH),
            sweep_args("0x81", "read", {"--size", "65536", "--time", "0.3", "--report", svg}));
        QVERIFY(process.waitForStarted());
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        while (progress_lines(out).size() < 3 && clock.elapsed() < 60000) {
            process.waitForReadyRead(100);
            out += process.readAllStandardOutput();
        }
        QVERIFY2(progress_lines(out).size() >= 3, out.constData());
        ::kill(static_cast<pid_t>(process.processId()), SIGINT);
        QVERIFY(process.waitForFinished(30000));
        out += process.readAllStandardOutput();
        const QByteArray err = process.readAllStandardError();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == 0, err.constData());
        const auto done = static_cast<int>(progress_lines(out).size());
        QVERIFY2(done < 19, out.constData());
        const QString text = QString::fromUtf8(out);
        QVERIFY2(text.contains(QString("sweep stopped by signal after %1 of 19 cells").arg(done)),
                 out.constData());
        QVERIFY2(svg_text(svg).startsWith(
                     QString("passed: stopped by signal after %1 of 19 cells; best ").arg(done)),
                 qPrintable(svg_text(svg)));
        QVERIFY2(text.contains(".: not measured, the sweep ended first") &&
                     text.contains(QRegularExpression("\nbest: +\\d+ KiB")),
                 out.constData());
    }

    // The picture: a curve per depth over a log size axis, the best ringed
    // and named, the table under it; a renderer shows it with no text
    // leaving the picture or running into another.
    void picture_draws_a_curve_per_depth() {
        DeviceSpec device = sink_and_source();
        device.rate_bytes_per_second = 40000000;
        device.latency_microseconds = 1000;
        Emulator emulator;
        emulator.add_device(device);
        QTemporaryDir folder;
        const QString svg = folder.filePath("sweep.svg");
        const Run run = run_gauge(sweep_args(
            "0x01", "write", {"--size", "1048576", "--time", "0.1", "--json", "--report", svg}));
        QVERIFY2(run.exit_code == 0, qPrintable(run.diagnostics()));
        const QJsonObject best =
            events(json_lines(run.out), "sweep").value(0).value("best").toObject();
        QVERIFY2(!best.isEmpty(), qPrintable(run.diagnostics()));
        const QString text = svg_text(svg);
        QVERIFY2(text.startsWith("passed: every cell measured; best "), qPrintable(text));
        // The label's two decimals against the JSON's three, rounded once more.
        const QRegularExpressionMatch label =
            QRegularExpression(
                "\nbest: " +
                QRegularExpression::escape(
                    cell_name(best.value("transfer_size").toInt(), best.value("depth").toInt())) +
                ", ([0-9.]+) MB/s\n")
                .match(text);
        QVERIFY2(label.hasMatch(), qPrintable(text));
        QVERIFY2(qAbs(label.captured(1).toDouble() - best.value("mb_per_s").toDouble()) <= 0.0051,
                 qPrintable(text));
        for (const char* words :
             {"16 KiB", "1 MiB", "depth 1", "depth 32", "MB/s by transfer size"})
            QVERIFY2(text.contains(words), words);
        QFile file(svg);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString source = QString::fromUtf8(file.readAll());
        QCOMPARE(source.count("<polyline "), 6);
        QCOMPARE(source.count("class=\"best\""), 1);
        QCOMPARE(source.count("class=\"default\""), 1);
        QString problem;
        const QImage image = rendered(svg, problem);
        QVERIFY2(!image.isNull(), qPrintable(problem));
        for (QRgb colour : {qRgb(0x08, 0x51, 0x9c), qRgb(0x31, 0xa3, 0x54), qRgb(0xa5, 0x0f, 0x15)})
            QVERIFY2(pixels_of(image, colour) > 100, qPrintable(QString::number(colour, 16)));
        QSizeF size;
        const QVector<TextBox> boxes = text_boxes(svg, size, problem);
        QVERIFY2(!boxes.isEmpty(), qPrintable(problem));
        const QStringList faults = text_faults(boxes, size);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }
};

QTEST_GUILESS_MAIN(SweepTest)
#include "tst_sweep.moc"
