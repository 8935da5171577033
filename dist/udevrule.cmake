# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the udev rule; runs at install time with TALLYLOOP_UDEV_DIR,
# TALLYLOOP_CONFIGURED_PREFIX and TALLYLOOP_UDEV_RULE set.
#
# - Where udev's folder is the prefix's own lib/udev (prefix /usr, udev in
#   /usr/lib/udev or in /lib/udev on a merged-/usr system), the rule goes
#   there as a path under the prefix, so packages built with CPack hold it.
# - An install to the prefix that was configured (/usr/local by default) puts
#   it in udev's folder itself, under DESTDIR where one is given, and says
#   what makes it take effect: no package manager will.
# - An install moved to another prefix (cmake --install --prefix, or CPack's
#   archives, which are unpacked anywhere) keeps it inside that prefix, in
#   lib/udev/rules.d: an install never writes outside the folder it was given.
set(prefix "${CMAKE_INSTALL_PREFIX}")
file(REAL_PATH "${TALLYLOOP_UDEV_DIR}" udev_dir)
file(REAL_PATH "${prefix}/lib/udev" prefix_udev_dir)
if(NOT udev_dir STREQUAL prefix_udev_dir AND prefix STREQUAL TALLYLOOP_CONFIGURED_PREFIX)
    set(destination "${TALLYLOOP_UDEV_DIR}/rules.d")
    file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${TALLYLOOP_UDEV_RULE}")
    message(STATUS "udev rule installed in ${destination}: 'udevadm control --reload' "
                   "and plugging the device in again make it take effect")
else()
    file(INSTALL DESTINATION "${prefix}/lib/udev/rules.d" TYPE FILE FILES "${TALLYLOOP_UDEV_RULE}")
endif()
