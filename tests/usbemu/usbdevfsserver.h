// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tests/usbemu/devicemodel.h"

typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace usbemu {

// Speaks usbdevfs for one emulated device: decodes the ioctls that reach its node
// through umockdev, reaches URBs and buffers in the client's memory, hands the
// requests to the device model and writes the answers back. It keeps no state of its
// own: a submitted URB lives in the model as a request that owns the client's memory
// it refers to, until the client reaps it or goes away.
class UsbdevfsServer {
public:
    // Also tells `model` how to find out whether a client is still connected.
    explicit UsbdevfsServer(DeviceModel& model);

    UsbdevfsServer(const UsbdevfsServer&) = delete;
    UsbdevfsServer& operator=(const UsbdevfsServer&) = delete;

    // The "handle-ioctl" signal of the device's umockdev handler lands here, on
    // umockdev's worker thread.
    bool handle_ioctl(UMockdevIoctlClient* client);
    // umockdev reports a closed connection for some clients: forget that one at once.
    void client_vanished(UMockdevIoctlClient* client);

private:
    void submit(UMockdevIoctlClient* client);
    void reap(UMockdevIoctlClient* client);
    void discard(UMockdevIoctlClient* client);

    DeviceModel& model_;
};

} // namespace usbemu
