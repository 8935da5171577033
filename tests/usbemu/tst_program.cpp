// SPDX-License-Identifier: GPL-3.0-or-later
// The usbemu program as a person uses it: lsusb and a plain libusb program see the
// described devices, the exit status is the command's, the testbed never stays
// behind, and the control channel changes devices while the command runs.
#include "tests/usbemu/controlchannel.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

namespace {

// Each test starts the emulator binary as a child process and judges it from outside: by its
// output, its exit status and the files it leaves behind. Tests that need only the end result go
// through run_emulator; those that must act while the command runs keep their own QProcess and
// take the command's first output line as the sign that the testbed is up. A slot ending in _data
// supplies the rows for the slot of the same name. Both binary paths are string literal macros
// that must be defined when this is compiled.
const QString kEmulator = QStringLiteral(USBEMU_BIN);
const QString kProbe = QStringLiteral(USBEMU_PROBE_BIN);

struct Run {
    // Stays -1 when the emulator did not start, ran out of time or was ended by a signal; an exit
    // status lies between 0 and 255, so no real one can be mistaken for it.
    int exit_code = -1;
    QString out;
    QString err;
};

Run run_emulator(const QStringList& arguments, int timeout_ms = 30000) {
    QProcess process;
    process.start(kEmulator, arguments);
    Run run;
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // exitCode() means nothing after a crash of the emulator itself. A command that dies from a
    // signal is a different case: the emulator exits normally then, with 128 plus the signal
    // number.
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

} // namespace

class ProgramTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY2(!QStandardPaths::findExecutable("lsusb").isEmpty(),
                 "lsusb is missing: install usbutils");
    }

    void lsusb_shows_the_description() {
        QTemporaryDir dir;
        const QString config = dir.filePath("devices.json");
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"devices": [{
            "vendorId": "0x04b4", "productId": "0x00f0", "serial": "EMU-1",
            "manufacturer": "Acme", "product": "Two configs",
            "configs": [
              {"value": 1, "interfaces": [{"number": 0, "altSettings": [
                {"number": 0, "endpoints": [
                  {"address": "0x01", "behaviour": "loopback", "peer": "0x81"},
                  {"address": "0x81", "behaviour": "loopback", "peer": "0x01"}]},
                {"number": 1, "endpoints": [
                  {"address": "0x82", "type": "isochronous", "maxPacketSize": 192, "interval": 1},
                  {"address": "0x83", "type": "interrupt", "maxPacketSize": 64, "interval": 4}]}
              ]}]},
              {"value": 2, "interfaces": [{"number": 0, "altSettings": [
                {"number": 0, "endpoints": [{"address": "0x02", "behaviour": "sink"}]}]}]}
            ]}]})");
        file.close();

        const Run run = run_emulator({"--config", config, "--", "lsusb", "-v"});
        QCOMPARE(run.exit_code, 0);
        // With udev's hardware database installed, lsusb names a known vendor
        // from it instead of from the device's strings; the product stays ours.
        QVERIFY2(run.out.contains(QRegularExpression("ID 04b4:00f0 .*Two configs")),
                 qPrintable(run.out));
        // These match lsusb's own column spacing to the blank. Bit 7 of an address gives the
        // direction: 0x81 is endpoint 1 IN, 0x01 endpoint 1 OUT. The packet size 192 appears as
        // 0x00c0.
        for (const char* expected :
             {"iSerial                 3 EMU-1", "bNumConfigurations      2",
              "bConfigurationValue     2", "bAlternateSetting       1",
              "bEndpointAddress     0x01  EP 1 OUT", "bEndpointAddress     0x81  EP 1 IN",
              "bEndpointAddress     0x82  EP 2 IN", "Transfer Type            Isochronous",
              "Transfer Type            Interrupt", "wMaxPacketSize     0x00c0  1x 192 bytes",
              "bEndpointAddress     0x02  EP 2 OUT"})
            QVERIFY2(run.out.contains(expected), expected);
        // Two endpoints in each alternate setting of configuration 1 and one in configuration 2: 2
        // + 2 + 1. An extra device or a setting listed twice would raise the count.
        QCOMPARE(run.out.count("Endpoint Descriptor:"), 5);
    }

    void shipped_example_describes_three_devices() {
        const Run run = run_emulator(
            {"--config", QStringLiteral(USBEMU_EXAMPLES_DIR "/two-devices.json"), "--", "lsusb"});
        QCOMPARE(run.exit_code, 0);
        const QString& out = run.out;
        QCOMPARE(out.count(QRegularExpression("ID 1234:5678 .*Streamer")), 2);
        QCOMPARE(out.count(QRegularExpression("ID 04b4:00f0 .*Emulated loopback")), 1);
    }

    void lsusb_lists_every_device_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("listed");
        QTest::newRow("none") << QStringList{"--none"} << 0;
        QTest::newRow("default") << QStringList{} << 1;
        QTest::newRow("64 alike") << QStringList{"--devices", "64"} << 64;
    }
    void lsusb_lists_every_device() {
        QFETCH(QStringList, options);
        QFETCH(int, listed);
        const Run run = run_emulator(options + QStringList{"--", "lsusb"});
        QCOMPARE(run.out.count("ID 04b4:00f0"), listed);
        // lsusb prints one line per device, so this also fails when a device with other IDs, such
        // as one of the host's own, gets into the list.
        QCOMPARE(run.out.count("\n"), listed);
    }

    void plain_libusb_program_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("probe");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("exit_code");
        QTest::newRow("loopback") << QStringList{"--loopback"} << QStringList{"loop", "512"}
                                  << "ok\n"
                                  << 0;
        QTest::newRow("stall option") << QStringList{"--fault", "0x81:1:stall"}
                                      << QStringList{"read", "512"} << "LIBUSB_ERROR_PIPE 0\n"
                                      << 0;
        // A full-speed bulk packet holds 64 bytes at most, and stopafter rounds down to whole
        // packets: 200 / 64 gives 3, and 3 * 64 = 192 bytes arrive before the time-out.
        QTest::newRow("stop after, full speed")
            << QStringList{"--speed", "full", "--source", "--fault", "0x81:1:stopafter:200"}
            << QStringList{"read", "512"} << "LIBUSB_ERROR_TIMEOUT 192\n"
            << 0;
        QTest::newRow("source") << QStringList{"--source"} << QStringList{"read", "100"}
                                << "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED 100\n"
                                << 0;
        // Two whole packets end no read: it waits, and its time-out hands them over.
        QTest::newRow("packetised")
            << QStringList{"--packetised"} << QStringList{"write", "1024", "read", "4096"}
            << "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED 1024\nLIBUSB_ERROR_TIMEOUT 1024\n"
            << 0;
        // The first program dies holding the interface; the next one must get it.
        QTest::newRow("claims of a dead program")
            << QStringList{} << QStringList{"hold", "--then", "loop", "512"} << "holding\nok\n"
            << 0;
    }
    void plain_libusb_program() {
        QFETCH(QStringList, options);
        QFETCH(QStringList, probe);
        QFETCH(QString, expected);
        QFETCH(int, exit_code);
        QStringList command = options + QStringList{"--"};
        const auto then = probe.indexOf("--then");
        if (then >= 0) {
            const QString first = probe.mid(0, then).join(' ');
            const QString second = probe.mid(then + 1).join(' ');
            // The shell splits the joined words again, so they must hold no blanks or special
            // characters, and the probe's path no single quote. Because of && the second run
            // starts only if the first exits with 0.
            command += {"sh", "-c", QString("'%1' %2 && '%1' %3").arg(kProbe, first, second)};
        } else {
            command += QStringList{kProbe} + probe;
        }
        const Run run = run_emulator(command);
        QCOMPARE(run.out, expected);
        QCOMPARE(run.exit_code, exit_code);
    }

    void exit_status_and_cleanup_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("exit_code");
        QTest::newRow("success") << "exit 0" << 0;
        QTest::newRow("failure") << "exit 7" << 7;
        // $$ is the shell's own process ID, so the command itself dies from the signal. SIGSEGV is
        // 11 on Linux, which makes the expected status 139.
        QTest::newRow("crash") << "kill -SEGV $$" << 128 + SIGSEGV;
    }
    void exit_status_and_cleanup() {
        QFETCH(QString, script);
        QFETCH(int, exit_code);
        const Run run = run_emulator({"--", "sh", "-c", "echo \"$UMOCKDEV_DIR\"; " + script});
        QCOMPARE(run.exit_code, exit_code);
        const QString testbed = run.out.trimmed();
        // An unset variable would leave an empty path, which never exists, and the check for
        // cleanup would pass without proving anything.
        QVERIFY(testbed.startsWith('/'));
        QVERIFY2(!QFileInfo::exists(testbed), qPrintable(testbed));
    }

    void signal_to_emulator_data() {
        QTest::addColumn<int>("sig");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    // The signal goes on to the command; the emulator reports how it ended and
    // still removes the testbed.
    void signal_to_emulator() {
        QFETCH(int, sig);
        QProcess process;
        // exec puts sleep in the shell's place, so no shell stands between the forwarded signal
        // and the command. The output line comes first, which lets the test wait until the command
        // is running.
        process.start(kEmulator, {"--", "sh", "-c", "echo \"$UMOCKDEV_DIR\"; exec sleep 30"});
        QVERIFY(process.waitForReadyRead(10000));
        const QString testbed = QString::fromLocal8Bit(process.readLine()).trimmed();
        // Shows that the directory was there during the run; otherwise its absence at the end
        // would say nothing.
        QVERIFY(QFileInfo::exists(testbed));
        ::kill(pid_t(process.processId()), sig);
        // The limit is shorter than the 30 seconds of sleep, so a signal that was not passed on
        // fails here instead of going unnoticed.
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        // SIGTERM (15) gives 143 and SIGINT (2) gives 130.
        QCOMPARE(process.exitCode(), 128 + sig);
        QVERIFY(!QFileInfo::exists(testbed));
    }

    // An emulator killed outright cannot clean up; the next one removes what it left.
    void killed_emulator_leftovers_go_next_time() {
        QProcess process;
        // The process ID printed for the shell stays valid for sleep, since exec keeps it; the
        // test needs it to end the command after its emulator is gone.
        process.start(kEmulator, {"--", "sh", "-c", "echo \"$$ $UMOCKDEV_DIR\"; exec sleep 30"});
        QVERIFY(process.waitForReadyRead(10000));
        const QStringList line = QString::fromLocal8Bit(process.readLine()).trimmed().split(' ');
        QCOMPARE(line.size(), 2);
        process.kill();
        QVERIFY(process.waitForFinished(10000));
        ::kill(pid_t(line[0].toInt()), SIGKILL); // the orphaned command
        QVERIFY(QFileInfo::exists(line[1]));
        QCOMPARE(run_emulator({"--none", "--", "true"}).exit_code, 0);
        QVERIFY(!QFileInfo::exists(line[1]));
    }

    // --help lists every command of the control channel, under --control, each
    // whole on a line.
    void help_lists_every_control_command() {
        const Run run = run_emulator({"--help"});
        QCOMPARE(run.exit_code, 0);
        const QString help = run.out.mid(run.out.indexOf("--control FIFO"));
        const QStringList commands =
            QString::fromLatin1(usbemu::ControlChannel::kCommands).split(" | ");
        // A wrong separator would give a single entry; the lower bound catches that and still
        // leaves room for new commands.
        QVERIFY(commands.size() >= 7);
        for (const QString& command : commands)
            QVERIFY2(help.contains(command), qPrintable(command + " missing from:\n" + help));
    }

    // Devices plugged and unplugged through the FIFO reach a running libusb program
    // (udev add and remove events through the preload library).
    void control_channel_changes_devices() {
        QTemporaryDir dir("/tmp/usbemu-control-XXXXXX");
        const QString fifo = dir.filePath("control");
        QProcess process;
        // The probe works through its words in order and prints a count when each wait is met, so
        // those lines tell the test when to send the next change.
        process.start(kEmulator,
                      {"--control", fifo, "--", kProbe, "wait-count", "1", "5000", "wait-count",
                       "3", "10000", "wait-count", "2", "10000", "read", "512"});
        QVERIFY(process.waitForReadyRead(10000));
        QCOMPARE(process.readLine(), QByteArray("count 1\n"));
        QFile control(fifo);
        // Unbuffered, because a command kept in QFile's buffer would not reach the emulator until
        // a flush. Opening a FIFO for writing waits until there is a reader.
        QVERIFY(control.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        control.write("add 2\n");
        QVERIFY(process.waitForReadyRead(10000));
        QCOMPARE(process.readLine(), QByteArray("count 3\n"));
        // Commands apply in order: the fault is in place once the probe sees two devices.
        control.write("fault 0x81 1 overflow\ndisconnect 1\n");
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.readAll(), QByteArray("count 2\nLIBUSB_ERROR_OVERFLOW 0\n"));
        QCOMPARE(process.exitCode(), 0);
        // The temporary directory still exists at this point, so it is the emulator that removed
        // the FIFO.
        QVERIFY(!QFileInfo::exists(fifo));
    }

    void bad_description_is_refused_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("message");
        QTest::newRow("not JSON") << "{devices: "
                                  << "offset";
        QTest::newRow("unknown fault")
            << R"({"devices": [{"faults": [{"endpoint": "0x81", "kind": "melt"}]}]})"
            << "devices[0].faults[0].kind: unknown fault \"melt\"";
        QTest::newRow("loopback without peer")
            << R"({"devices": [{"configs": [{"interfaces": [{"altSettings": [{"endpoints": [
                  {"address": "0x01", "behaviour": "loopback"}]}]}]}]}]})"
            << "endpoints[0].peer: a loopback endpoint needs its peer";
        // A vendor ID has 16 bits, at most 65535; 70000 cut down to that would pass as 4464.
        QTest::newRow("address too large") << R"({"devices": [{"vendorId": 70000}]})"
                                           << "vendorId: 70000 is too large";
    }
    void bad_description_is_refused() {
        QFETCH(QString, json);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QFile file(dir.filePath("bad.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(json.toUtf8());
        file.close();
        const Run run = run_emulator({"--config", file.fileName(), "--", "true"});
        // The command would have given 0, so 2 comes from the emulator itself.
        QCOMPARE(run.exit_code, 2);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
    }
};

QTEST_GUILESS_MAIN(ProgramTest)
#include "tst_program.moc"
