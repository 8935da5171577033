/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Preloaded into a test process to make reading a device descriptor fail with
 * LIBUSB_ERROR_IO while DESCRIPTORREFUSAL is set, as with a device that went
 * away half-way; every other call reaches the real libusb. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <libusb.h>

typedef int (*descriptor_reader)(libusb_device*, struct libusb_device_descriptor*);

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* device,
                                             struct libusb_device_descriptor* descriptor) {
    static descriptor_reader real = NULL;
    if (getenv("DESCRIPTORREFUSAL") != NULL)
        return LIBUSB_ERROR_IO;
    if (real == NULL) {
        /* POSIX's way to take a function from dlsym without a cast that
         * ISO C forbids. */
        void* found = dlsym(RTLD_NEXT, "libusb_get_device_descriptor");
        memcpy(&real, &found, sizeof real);
    }
    return real(device, descriptor);
}
