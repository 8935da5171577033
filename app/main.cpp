// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/resourcepath.h"
#include "app/usbtestapp.h"

#include <QApplication>

// Runs one window until the event loop ends; declared after app, window is destroyed first.
int main(int argc, char* argv[]) {
    app::setup_libusb_path();
    QApplication app(argc, argv);
    USBTestApp window;
    window.show();
    return app.exec();
}
