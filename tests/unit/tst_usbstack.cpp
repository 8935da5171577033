// SPDX-License-Identifier: GPL-3.0-or-later
// The rules that differ between the stacks under libusb, run here for every
// stack: Linux's words stay as they were, and WinUSB's and UsbDk's follow what
// libusb 1.0.26's Windows backends return.
#include "usb/usbstack.h"

#include <QtTest>

#include <libusb.h>

// QtTest keeps the cells of a data table by metatype, so an enum used with addColumn and QFETCH is
// declared here, at global scope and ahead of the tables that use it. HaltAfterStall is not
// declared, which is why its column further down holds an int.
Q_DECLARE_METATYPE(usb::UsbStack)
Q_DECLARE_METATYPE(usb::ClaimStep)
Q_DECLARE_METATYPE(usb::TransferType)

namespace {

// Written out by hand, since C++ cannot walk an enum. A step added to ClaimStep is tried by the
// Linux test only once it is listed here too.
constexpr usb::ClaimStep kSteps[] = {usb::ClaimStep::Open, usb::ClaimStep::ReadConfiguration,
                                     usb::ClaimStep::SetConfiguration, usb::ClaimStep::Claim,
                                     usb::ClaimStep::SelectAltSetting};

// Shared by two tests: the Linux one wants no advice for any of these codes, and the stall one
// wants libusb's plain text on WinUSB for each of them but LIBUSB_ERROR_PIPE. A code that is not
// listed is tried by neither loop.
constexpr int kCodes[] = {
    LIBUSB_ERROR_IO,        LIBUSB_ERROR_INVALID_PARAM, LIBUSB_ERROR_ACCESS,
    LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NOT_FOUND,     LIBUSB_ERROR_BUSY,
    LIBUSB_ERROR_TIMEOUT,   LIBUSB_ERROR_PIPE,          LIBUSB_ERROR_NOT_SUPPORTED,
    LIBUSB_ERROR_OTHER};

} // namespace

// QtTest runs each private slot as a test; one with a partner named with "_data" runs once for
// each row of that partner's table. The slots share no state, so their order does not matter. The
// rules take the stack as an argument instead of asking the platform, so each stack's answers can
// be checked on one machine. No device is opened: of libusb itself only the error names and texts
// are called, which need no libusb_init.
class TestUsbStack : public QObject {
    Q_OBJECT

private slots:
    // All four combinations of the two flags. Asking for UsbDk changes the answer on Windows only;
    // elsewhere stack_for ignores the wish, and the refusal is a separate rule, usbdk_refusal,
    // tested below.
    void stack_follows_platform_and_choice_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<bool>("usbdk");
        QTest::addColumn<usb::UsbStack>("stack");
        QTest::newRow("Linux") << false << false << usb::UsbStack::Linux;
        QTest::newRow("Linux, UsbDk asked") << false << true << usb::UsbStack::Linux;
        QTest::newRow("Windows") << true << false << usb::UsbStack::WinUsb;
        QTest::newRow("Windows, UsbDk asked") << true << true << usb::UsbStack::UsbDk;
    }
    void stack_follows_platform_and_choice() {
        QFETCH(bool, windows);
        QFETCH(bool, usbdk);
        QFETCH(usb::UsbStack, stack);
        QCOMPARE(usb::stack_for(windows, usbdk), stack);
    }

    // Linux keeps libusb's text (and the udev hint) for every failure.
    void linux_claims_keep_their_words() {
        // 5 steps with 10 codes make 50 pairs. A failure message names the code but not the step.
        for (const usb::ClaimStep step : kSteps) {
            for (const int code : kCodes) {
                QVERIFY2(!usb::claim_advice(usb::UsbStack::Linux, step, code),
                         libusb_error_name(code));
                // This rule takes no step, so the outer loop merely asks it the same question
                // again for each step.
                QVERIFY(!usb::claim_passes_over_interface(usb::UsbStack::Linux, code));
            }
        }
    }

    // What WinUSB's answers mean on Windows; empty: libusb's text says it.
    void windows_claim_failures_are_explained_data() {
        QTest::addColumn<usb::UsbStack>("stack");
        QTest::addColumn<usb::ClaimStep>("step");
        QTest::addColumn<int>("code");
        // An empty cell stands for claim_advice returning nothing; the test turns a missing advice
        // into an empty string before it compares.
        QTest::addColumn<QString>("advice");
        QTest::addColumn<bool>("passed_over");
        // The tables hold the user's sentences in full, so a change of wording in the rules has to
        // be made here as well.
        const QString no_driver =
            "this board has no WinUSB driver: bind WinUSB to it (for example with Zadig), or "
            "give the firmware Microsoft OS 2.0 descriptors with compatible ID WINUSB";
        const QString held = "another program has the board open (WinUSB allows one at a time)";
        // The return type is spelled out because a plain lambda would drop the reference and try
        // to return the row by value; the cells must be streamed into the row that QtTest holds.
        const auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
        // The cast to int matters: libusb's codes are enumerators, and QtTest checks the type of
        // each streamed cell against its column when the table is filled.
        row("no WinUSB driver") << usb::UsbStack::WinUsb << usb::ClaimStep::Open
                                << int(LIBUSB_ERROR_NOT_SUPPORTED) << no_driver << true;
        row("opened by another program") << usb::UsbStack::WinUsb << usb::ClaimStep::Open
                                         << int(LIBUSB_ERROR_ACCESS) << held << false;
        row("gone while opening") << usb::UsbStack::WinUsb << usb::ClaimStep::Open
                                  << int(LIBUSB_ERROR_NO_DEVICE) << QString() << false;
        row("interface bound to another driver")
            << usb::UsbStack::WinUsb << usb::ClaimStep::Claim << int(LIBUSB_ERROR_NOT_SUPPORTED)
            << "the interface is bound to another driver, not WinUSB: bind WinUSB to it (for "
               "example with Zadig)"
            << true;
        // The same code as in "opened by another program", but at Claim instead of Open, and the
        // advice differs: this is why claim_advice needs the step. In both cases the interface is
        // not passed over.
        row("interface refused") << usb::UsbStack::WinUsb << usb::ClaimStep::Claim
                                 << int(LIBUSB_ERROR_ACCESS)
                                 << "WinUSB refused access to the interface (another program may "
                                    "hold it, or WinUSB is not its driver)"
                                 << false;
        row("interface busy") << usb::UsbStack::WinUsb << usb::ClaimStep::Claim
                              << int(LIBUSB_ERROR_BUSY) << QString() << false;
        row("another configuration")
            << usb::UsbStack::WinUsb << usb::ClaimStep::SetConfiguration
            << int(LIBUSB_ERROR_NOT_SUPPORTED)
            << "Windows keeps the board in the first configuration it chose, and WinUSB cannot "
               "select another"
            << true;
        // Passed over though there is no advice: the two answers are independent, and a missing
        // explanation does not mean that the interface counts as refused for good.
        row("alternate setting refused")
            << usb::UsbStack::WinUsb << usb::ClaimStep::SelectAltSetting
            << int(LIBUSB_ERROR_NOT_SUPPORTED) << QString() << true;
        row("UsbDk cannot redirect")
            << usb::UsbStack::UsbDk << usb::ClaimStep::Open << int(LIBUSB_ERROR_OTHER)
            << "UsbDk could not take the board over (does another program use it through "
               "UsbDk?)"
            << false;
        // The same step and code as the first row. Only the stack differs, and with it both the
        // advice and the passing over disappear.
        row("UsbDk has no WinUSB rules") << usb::UsbStack::UsbDk << usb::ClaimStep::Open
                                         << int(LIBUSB_ERROR_NOT_SUPPORTED) << QString() << false;
    }
    void windows_claim_failures_are_explained() {
        QFETCH(usb::UsbStack, stack);
        QFETCH(usb::ClaimStep, step);
        QFETCH(int, code);
        QFETCH(QString, advice);
        QFETCH(bool, passed_over);
        const std::optional<std::string> given = usb::claim_advice(stack, step, code);
        // Both sides become QString, so that rows with and without advice go through one
        // comparison and a mismatch prints both texts.
        QCOMPARE(given ? QString::fromStdString(*given) : QString(), advice);
        // Only a claim refused for want of WinUSB leaves an interface out;
        // the check passes over it whatever the step, so the step is the
        // caller's to test.
        QCOMPARE(usb::claim_passes_over_interface(stack, code),
                 passed_over && stack == usb::UsbStack::WinUsb);
    }

    // The window shows libusb's text as it is ("Test 1: USB Error - ..."): on
    // Windows the advice follows it, and the step and code stay.
    void window_errors_carry_the_advice() {
        const usb::ClaimError no_driver(usb::ClaimStep::Open, LIBUSB_ERROR_NOT_SUPPORTED);
        const std::string libusb_text = libusb_strerror(LIBUSB_ERROR_NOT_SUPPORTED);
        // UsbDk belongs in this loop because it has no advice for this step and code; with none to
        // add, explained leaves the text as it was.
        for (const usb::UsbStack stack : {usb::UsbStack::Linux, usb::UsbStack::UsbDk})
            QCOMPARE(std::string(usb::explained(no_driver, stack).what()), libusb_text);
        const usb::ClaimError shown = usb::explained(no_driver, usb::UsbStack::WinUsb);
        // The expected advice comes from claim_advice itself, so this checks how the parts are
        // joined, libusb's text, then a colon and a space, then the advice. The wording is pinned
        // by the table above. The dereference relies on there being advice for this case, which
        // the first row of that table checks.
        QCOMPARE(std::string(shown.what()),
                 libusb_text + ": " +
                     *usb::claim_advice(usb::UsbStack::WinUsb, usb::ClaimStep::Open,
                                        LIBUSB_ERROR_NOT_SUPPORTED));
        QCOMPARE(shown.step(), usb::ClaimStep::Open);
        QCOMPARE(shown.code(), int(LIBUSB_ERROR_NOT_SUPPORTED));
    }

    // The window's line for a stalled transfer: libusb's "Pipe error", and on
    // WinUSB what that can be; every other error keeps libusb's text.
    void window_stall_line_follows_the_stack() {
        // Taken from the linked libusb and not written as a literal, so the test does not depend
        // on how the library words its errors.
        const std::string pipe = libusb_strerror(LIBUSB_ERROR_PIPE);
        QCOMPARE(std::string(usb::transfer_error(usb::UsbStack::Linux, LIBUSB_ERROR_PIPE).what()),
                 pipe);
        QCOMPARE(std::string(usb::transfer_error(usb::UsbStack::UsbDk, LIBUSB_ERROR_PIPE).what()),
                 pipe);
        const usb::UsbError windows = usb::transfer_error(usb::UsbStack::WinUsb, LIBUSB_ERROR_PIPE);
        QCOMPARE(std::string(windows.what()),
                 pipe + ": the transfer failed with a device error (reported as a stall)");
        QCOMPARE(windows.code(), int(LIBUSB_ERROR_PIPE));
        for (const int code : kCodes) {
            if (code != LIBUSB_ERROR_PIPE)
                QCOMPARE(std::string(usb::transfer_error(usb::UsbStack::WinUsb, code).what()),
                         std::string(libusb_strerror(code)));
        }
    }

    // What a stall and a halt that is gone after it prove, by stack.
    void stalls_and_halts_by_stack_data() {
        QTest::addColumn<usb::UsbStack>("stack");
        QTest::addColumn<QString>("stall");
        // The state expected when the halt is gone. A halt that is still there gives StillHalted
        // on each stack, so it needs no column.
        QTest::addColumn<int>("unhalted"); // a HaltAfterStall
        QTest::addColumn<bool>("surplus");
        QTest::newRow("Linux") << usb::UsbStack::Linux
                               << "stalled: the device answered STALL (halt)"
                               << int(usb::HaltAfterStall::ClearedByDevice) << false;
        QTest::newRow("WinUSB") << usb::UsbStack::WinUsb
                                << "failed with a device error (reported as a stall)"
                                << int(usb::HaltAfterStall::ClearedByWinUsb) << true;
        QTest::newRow("UsbDk") << usb::UsbStack::UsbDk
                               << "stalled: the device answered STALL (halt)"
                               << int(usb::HaltAfterStall::ClearedByDevice) << false;
    }
    void stalls_and_halts_by_stack() {
        QFETCH(usb::UsbStack, stack);
        QFETCH(QString, stall);
        QFETCH(int, unhalted);
        QFETCH(bool, surplus);
        QCOMPARE(QString::fromStdString(usb::stall_words(stack)), stall);
        // The flag says whether the endpoint is still halted. Only the answer for false depends on
        // the stack: with WinUSB a vanished halt is put down to WinUSB, and so proves nothing
        // about the device.
        QCOMPARE(usb::halt_after_stall(stack, true), usb::HaltAfterStall::StillHalted);
        QCOMPARE(int(usb::halt_after_stall(stack, false)), unhalted);
        QCOMPARE(usb::keeps_read_surplus(stack), surplus);
    }

    // WinUSB refuses an isochronous IN transfer that is not whole frames of
    // 8 microframes; its packets are one service interval each.
    void iso_transfers_span_whole_frames_data() {
        QTest::addColumn<usb::UsbStack>("stack");
        QTest::addColumn<int>("speed");
        QTest::addColumn<int>("interval");
        // At high speed and above a service interval is 2^(bInterval-1) microframes, so WinUSB
        // needs 8 / 2^(bInterval-1) packets to fill a frame, and at least 1. For bInterval 3 that
        // is 4 microframes a packet, hence 2 packets. For bInterval 5 one packet already spans 16
        // microframes, two whole frames. The cells are written 1u, 8u and so on to match the
        // unsigned column.
        QTest::addColumn<unsigned>("multiple");
        QTest::newRow("Linux, high speed")
            << usb::UsbStack::Linux << int(LIBUSB_SPEED_HIGH) << 1 << 1u;
        // At full speed a packet takes at least a whole frame of 1 ms, so any number of packets
        // will do.
        QTest::newRow("WinUSB, full speed")
            << usb::UsbStack::WinUsb << int(LIBUSB_SPEED_FULL) << 1 << 1u;
        QTest::newRow("WinUSB, high speed, every microframe")
            << usb::UsbStack::WinUsb << int(LIBUSB_SPEED_HIGH) << 1 << 8u;
        QTest::newRow("WinUSB, high speed, every 2nd")
            << usb::UsbStack::WinUsb << int(LIBUSB_SPEED_HIGH) << 2 << 4u;
        QTest::newRow("WinUSB, high speed, every 4th")
            << usb::UsbStack::WinUsb << int(LIBUSB_SPEED_HIGH) << 3 << 2u;
        QTest::newRow("WinUSB, high speed, once a frame")
            << usb::UsbStack::WinUsb << int(LIBUSB_SPEED_HIGH) << 4 << 1u;
        QTest::newRow("WinUSB, high speed, every 2nd frame")
            << usb::UsbStack::WinUsb << int(LIBUSB_SPEED_HIGH) << 5 << 1u;
        QTest::newRow("WinUSB, SuperSpeed")
            << usb::UsbStack::WinUsb << int(LIBUSB_SPEED_SUPER) << 1 << 8u;
        // With 0 the exponent would be -1, so it is treated as 1: every microframe, 8 packets.
        QTest::newRow("WinUSB, bInterval 0 read as 1")
            << usb::UsbStack::WinUsb << int(LIBUSB_SPEED_HIGH) << 0 << 8u;
        QTest::newRow("UsbDk, high speed")
            << usb::UsbStack::UsbDk << int(LIBUSB_SPEED_HIGH) << 1 << 1u;
    }
    void iso_transfers_span_whole_frames() {
        QFETCH(usb::UsbStack, stack);
        QFETCH(int, speed);
        QFETCH(int, interval);
        QFETCH(unsigned, multiple);
        // The interval travels as an int and is narrowed to the byte that bInterval is in a
        // descriptor; the table's values, 0 to 5, fit.
        QCOMPARE(usb::iso_packets_multiple(stack, speed, static_cast<uint8_t>(interval)), multiple);
        // The note depends on the stack alone: WinUSB has it even in the full speed row, where the
        // multiple is 1.
        QCOMPARE(bool(usb::iso_figures_note(stack)), stack == usb::UsbStack::WinUsb);
    }

    // A quiet run asks the device list only where the stack can hide an
    // unplug behind silence: isochronous on WinUSB, once it has been quiet a
    // while, and before the run's two-second watch ends it as "no data".
    void quiet_iso_run_on_winusb_relists_data() {
        QTest::addColumn<usb::UsbStack>("stack");
        QTest::addColumn<usb::TransferType>("type");
        QTest::addColumn<double>("quiet");
        QTest::addColumn<bool>("relist");
        const auto iso = usb::TransferType::Isochronous;
        QTest::newRow("WinUSB, iso, quiet 1.5 s") << usb::UsbStack::WinUsb << iso << 1.5 << true;
        // The limit itself counts as quiet. Together with the 0.5 s row this places the threshold
        // above 0.5 s and no higher than 1 s, leaving time to look at the device list before the
        // two seconds are up.
        QTest::newRow("WinUSB, iso, quiet 1 s") << usb::UsbStack::WinUsb << iso << 1.0 << true;
        QTest::newRow("WinUSB, iso, quiet 0.5 s") << usb::UsbStack::WinUsb << iso << 0.5 << false;
        QTest::newRow("WinUSB, iso, moving") << usb::UsbStack::WinUsb << iso << 0.0 << false;
        QTest::newRow("WinUSB, bulk, quiet")
            << usb::UsbStack::WinUsb << usb::TransferType::Bulk << 1.5 << false;
        QTest::newRow("WinUSB, interrupt, quiet")
            << usb::UsbStack::WinUsb << usb::TransferType::Interrupt << 1.5 << false;
        QTest::newRow("Linux, iso, quiet") << usb::UsbStack::Linux << iso << 1.5 << false;
        QTest::newRow("UsbDk, iso, quiet") << usb::UsbStack::UsbDk << iso << 1.5 << false;
    }
    void quiet_iso_run_on_winusb_relists() {
        QFETCH(usb::UsbStack, stack);
        QFETCH(usb::TransferType, type);
        QFETCH(double, quiet);
        QFETCH(bool, relist);
        QCOMPARE(usb::quiet_run_may_be_departure(stack, type, quiet), relist);
    }

    // The argument tells whether this is Windows, and an empty result means that the option is
    // accepted. Here value_or turns a missing refusal into an empty text, so that it fails the
    // comparison.
    void usbdk_is_refused_off_windows() {
        QCOMPARE(QString::fromStdString(usb::usbdk_refusal(false).value_or("")),
                 QStringLiteral("--usbdk chooses libusb's UsbDk backend, which exists on "
                                "Windows only"));
        QVERIFY(!usb::usbdk_refusal(true));
    }

    // libusb answers LIBUSB_OPTION_USE_USBDK with NOT_FOUND when UsbDk is not
    // installed; anything else keeps libusb's own text.
    void usbdk_failures_say_what_is_missing() {
        // Only the start is compared, so what follows it may be reworded freely. The other failure
        // is compared whole, with libusb's text at its end.
        QVERIFY(QString::fromStdString(usb::usbdk_failure(LIBUSB_ERROR_NOT_FOUND))
                    .startsWith("--usbdk: UsbDk is not installed on this computer"));
        QCOMPARE(QString::fromStdString(usb::usbdk_failure(LIBUSB_ERROR_NOT_SUPPORTED)),
                 QStringLiteral("--usbdk: libusb cannot use UsbDk: ") +
                     libusb_strerror(LIBUSB_ERROR_NOT_SUPPORTED));
    }
};

// Makes a main() with a QCoreApplication, so the test runs without a display. The moc file
// included after it is needed because the Q_OBJECT class is defined in this source file and not in
// a header; without it the class's meta-object code would be missing when linking.
QTEST_GUILESS_MAIN(TestUsbStack)
#include "tst_usbstack.moc"
