// SPDX-License-Identifier: GPL-3.0-or-later
// Closes the window in the middle of a burst of arrivals and departures: a
// thread plugs and unplugs emulated boards without pause while the window
// follows them, and the window is closed once it has logged a few of them. The
// process exits with the event loop's code, as the program does.
#include "app/usbtestapp.h"
#include "tests/usbemu/usbemu.h"

#include <QApplication>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <thread>

int main(int argc, char* argv[]) {
    usbemu::Emulator emulator; // before the first libusb context
    QApplication app(argc, argv);
    USBTestApp window;
    window.show();

    std::atomic_bool stop{false};
    std::thread burst([&] {
        while (!stop) {
            const usbemu::DeviceId id = emulator.add_device(usbemu::DeviceSpec::default_loopback());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            emulator.disconnect(id);
        }
    });
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &window, [&] {
        if (window.log_output->toPlainText().count(QStringLiteral("Device attached")) >= 3)
            window.close();
    });
    watch.start(10);
    const int status = app.exec();
    std::printf("events seen before close: %d\n",
                int(window.log_output->toPlainText().count(QStringLiteral("Device "))));
    std::fflush(stdout);
    stop = true;
    burst.join();
    return status;
}
