#include "resourcepath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    if (::setenv("LIBUSB_DLL_PATH", path.constData(), 1) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return {};
}

void setup_libusb_path() {
    const QString error = publish_libusb_path();
    if (!error.isEmpty()) {
        std::printf("Error setting libusb path: %s\n", error.toLocal8Bit().constData());
        std::fflush(stdout);
    }
}
