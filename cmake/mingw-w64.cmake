# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-building for 64-bit Windows with Debian's MinGW-w64 (the posix thread
# model, which std::thread needs), against the libusb and Qt that
# scripts/windows builds: TALLYLOOP_WINDOWS_LIBUSB and TALLYLOOP_WINDOWS_QT
# name their install folders. Programs built here run under Wine, which CTest
# uses as the emulator for the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

set(TALLYLOOP_WINDOWS_LIBUSB "" CACHE PATH "libusb built for Windows (scripts/windows)")
set(TALLYLOOP_WINDOWS_QT "" CACHE PATH "Qt built for Windows (scripts/windows)")
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${TALLYLOOP_WINDOWS_LIBUSB} ${TALLYLOOP_WINDOWS_QT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config finds the Windows libusb only. CMake reads this file again where
# the folder is not known (its own checks): those keep what was set first.
if(TALLYLOOP_WINDOWS_LIBUSB)
    set(ENV{PKG_CONFIG_LIBDIR} "${TALLYLOOP_WINDOWS_LIBUSB}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
endif()

find_program(TALLYLOOP_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TALLYLOOP_WINE})
