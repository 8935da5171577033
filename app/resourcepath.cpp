// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/resourcepath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

#ifndef TALLYLOOP_FOLDER_PACKAGE
#define TALLYLOOP_FOLDER_PACKAGE 0
#endif

namespace app {

namespace {

// A plain constant, not a preprocessor branch: both kinds of package are
// compiled on every platform.
constexpr bool kFolderPackage = TALLYLOOP_FOLDER_PACKAGE != 0;

// The running executable, read before QCoreApplication exists.
QString executable_path() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
#ifdef Q_OS_WIN
    std::wstring buffer(32768, L'\0');
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size())
        return {};
    return QFileInfo(QString::fromWCharArray(buffer.data(), static_cast<int>(length)))
        .canonicalFilePath();
#else
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
#endif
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

// The package's resource directory; empty when the program runs unpackaged.
QString package_dir() {
    if (kFolderPackage) {
        const QString exe = executable_path();
        return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
    }
    return bundle_executable_dir();
}

} // namespace

bool is_packaged_build() {
    return !package_dir().isEmpty();
}

QString resource_dir() {
    const QString packaged = package_dir();
    return packaged.isEmpty() ? QDir::currentPath() : packaged;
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
