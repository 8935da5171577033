// SPDX-License-Identifier: GPL-3.0-or-later
// Started from inside a bundle directory: runs the program's start-up step,
// builds the window and launches a read bandwidth test on the emulated
// device, then prints what it saw, one "key=value" per line.
#include "app/resourcepath.h"
#include "app/usbtestapp.h"
#include "bandwidth/bandwidthprocthread.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextEdit>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
    app::setup_libusb_path();
    QApplication app(argc, argv);
    USBTestApp window;
    const char* published = std::getenv("LIBUSB_DLL_PATH");
    std::printf("env=%s\n", published ? published : "<unset>");
    std::printf("tester=%s\n", qPrintable(window._find_cpp_tester_exe().value_or("<none>")));
    std::fflush(stdout);

    window.log_output->clear();
    window._run_cpp_tester(QStringLiteral("read"), 0x81, 0x04b4, 0x00f0);
    QElapsedTimer clock;
    clock.start();
    while (window._bw_thread && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The last lines are still queued events; they reach the log view at a
    // later feed tick.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    for (const QString& line : window.log_output->toPlainText().split('\n'))
        std::printf("log=%s\n", qPrintable(line));
    return 0;
}
