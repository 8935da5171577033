// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/resourcepath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace app {

namespace {

// The running executable, read before QCoreApplication exists.
QString executable_path() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString bundle_executable_dir() {
    const QByteArray appdir = qgetenv("APPDIR");
    if (appdir.isEmpty())
        return {};
    const QString root = QFileInfo(QString::fromLocal8Bit(appdir)).canonicalFilePath();
    const QString exe = QFileInfo(executable_path()).canonicalFilePath();
    if (root.isEmpty() || exe.isEmpty() || !exe.startsWith(root + QLatin1Char('/')))
        return {};
    return QFileInfo(exe).absolutePath();
}

} // namespace

bool is_packaged_build() {
    return !bundle_executable_dir().isEmpty();
}

QString resource_dir() {
    const QString bundled = bundle_executable_dir();
    return bundled.isEmpty() ? QDir::currentPath() : bundled;
}

QString resource_path(const QString& relative_path) {
    return QDir::cleanPath(resource_dir() + QLatin1Char('/') + relative_path);
}

QString publish_libusb_path() {
    if (!is_packaged_build())
        return {};
    const QByteArray path = QFile::encodeName(resource_path(QStringLiteral("libusb-1.0.dll")));
    // qputenv is setenv on Linux and the C runtime's putenv on Windows, which has
    // no setenv. Both set errno when they fail, but qputenv only answers yes or
    // no: errno is cleared first and read only after a failure, and a failure
    // that left it at 0 is still reported, not as strerror(0)'s "Success".
    errno = 0;
    if (!qputenv("LIBUSB_DLL_PATH", path)) {
        const int error = errno;
        if (error != 0)
            return QString::fromLocal8Bit(std::strerror(error));
        return QStringLiteral("LIBUSB_DLL_PATH could not be set");
    }
    return {};
}

void setup_libusb_path() {
    const QString error = publish_libusb_path();
    if (!error.isEmpty()) {
        std::printf("Error setting libusb path: %s\n", error.toLocal8Bit().constData());
        std::fflush(stdout);
    }
}

} // namespace app
