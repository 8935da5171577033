/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Preloaded into a test process to make udev refuse to start, as on a system
 * without a working udev: libusb's initialisation then fails with its own error,
 * through the real library. */
#include <stddef.h>

struct udev;

struct udev* udev_new(void) {
    return NULL;
}
