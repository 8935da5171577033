// SPDX-License-Identifier: GPL-3.0-or-later
// Linked into a copy of the start-up probe: the C library's setenv, as Qt's
// qputenv reaches it, fails for LIBUSB_DLL_PATH alone. The probe's executable
// comes first in the dynamic linker's search, so this definition answers Qt's
// call; every other variable goes on to the real function.
//
// STARTUP_SETENV_ERRNO is the errno the failure leaves (a number; 0 stands for
// a C library that fails without saying why). Unset means ENOMEM, the one
// failure setenv can meet with a valid name.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int setenv(const char* name, const char* value, int overwrite) {
    if (name && std::strcmp(name, "LIBUSB_DLL_PATH") == 0) {
        const char* chosen = std::getenv("STARTUP_SETENV_ERRNO");
        errno = chosen ? std::atoi(chosen) : ENOMEM;
        return -1;
    }
    using SetenvFunction = int (*)(const char*, const char*, int);
    auto real = reinterpret_cast<SetenvFunction>(dlsym(RTLD_NEXT, "setenv"));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(name, value, overwrite);
}
