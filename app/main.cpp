#include "resourcepath.h"
#include "usbtestapp.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char* argv[]) {
    const QString error = publish_libusb_path();
    if (!error.isEmpty()) {
        std::printf("Error setting libusb path: %s\n", error.toLocal8Bit().constData());
        std::fflush(stdout);
    }
    QApplication app(argc, argv);
    USBTestApp window;
    window.show();
    return app.exec();
}
