// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/usbemu/usbemu.h"

namespace usbemu {

// Builds a device with one configuration, one interface and one alternate setting, whose bulk
// endpoint pair returns on 0x81 what the host writes to 0x01.
DeviceSpec DeviceSpec::default_loopback() {
    EndpointSpec out;
    out.address = 0x01;
    out.type = TransferType::Bulk;
    out.max_packet_size = 512;
    out.behaviour = Behaviour::Loopback;
    // Selects the FIFO that OUT data enters; a read drains the FIFO of its own address, so this
    // must equal the IN endpoint's address.
    out.peer = 0x81;
    EndpointSpec in = out;
    in.address = 0x81;
    in.peer = 0x01;

    AltSettingSpec alt;
    alt.endpoints = {out, in};
    InterfaceSpec interface;
    interface.alt_settings = {alt};
    ConfigSpec config;
    config.interfaces = {interface};

    DeviceSpec described;
    described.configs = {config};
    return described;
}

} // namespace usbemu
