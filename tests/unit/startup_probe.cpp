// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the program's first start-up step, then prints what a child process
// would see: the resource path of the USB library file and LIBUSB_DLL_PATH.
#include "app/resourcepath.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
    app::setup_libusb_path();
    QCoreApplication app(argc, argv);
    const char* published = std::getenv("LIBUSB_DLL_PATH");
    std::printf("packaged=%d\n", app::is_packaged_build() ? 1 : 0);
    std::printf("resource=%s\n",
                app::resource_path(QStringLiteral("libusb-1.0.dll")).toLocal8Bit().constData());
    std::printf("env=%s\n", published ? published : "<unset>");
    return 0;
}
