// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace app {

// Where a packaged build finds what it ships. The program runs packaged
// - when it was built for a folder package (TALLYLOOP_FOLDER_PACKAGE, the
//   Windows package): the resource directory is the executable's folder;
// - or when it runs from an AppImage-style bundle: APPDIR names the unpack
//   directory and the running executable lies inside it; the resource directory
//   is then the folder of the bundle that holds the executable.
// Otherwise the resource directory is the current working directory, taken
// anew at each call.
bool is_packaged_build();
QString resource_dir();
QString resource_path(const QString& relative_path);

// Start-up step of a packaged build: publishes where the USB library file lies.
// Returns an error text when that fails, an empty text otherwise.
QString publish_libusb_path();

// The first start-up step: publish_libusb_path, with its one line on standard
// output when it fails. Runs before the application object exists.
void setup_libusb_path();

} // namespace app
