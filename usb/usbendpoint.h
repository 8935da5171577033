#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace usb {

class UsbDevice;

enum class TransferType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

std::string transferTypeName(TransferType type);

// One endpoint of one alternate setting of one interface. Holds its device, and
// so everything a transfer needs, for as long as it lives.
class UsbEndpoint {
public:
    struct Location {
        uint8_t configuration; // bConfigurationValue
        uint8_t interfaceNumber;
        uint8_t altSetting;
    };

    static constexpr unsigned kDefaultWriteTimeoutMs = 1000;

    UsbEndpoint(std::shared_ptr<UsbDevice> device, Location location, uint8_t address,
                TransferType type, uint16_t maxPacketSize);

    const std::shared_ptr<UsbDevice>& device() const { return device_; }
    const Location& location() const { return location_; }
    uint8_t bEndpointAddress() const { return address_; }
    bool isIn() const { return (address_ & 0x80) != 0; }
    TransferType transferType() const { return type_; }
    uint16_t maxPacketSize() const { return maxPacketSize_; }

    // Sends the whole block. Anything less than the whole block is an error.
    // Throws UsbError.
    void write(const std::vector<uint8_t>& block, unsigned timeoutMs = kDefaultWriteTimeoutMs);

    // Receives at most `maxLength` bytes. A time-out after some data arrived
    // returns that data; a time-out with none is an error. Throws UsbError.
    std::vector<uint8_t> read(size_t maxLength, unsigned timeoutMs);

    // Lets go of this endpoint's share of the open device. When no endpoint of the
    // device holds one any more, its interfaces are released and it is closed, so
    // another program (the bandwidth tester) can claim them. The next transfer
    // opens and claims again.
    void release();

private:
    // Opens the device (shared) and claims the interface on first use.
    void prepare();
    int transfer(unsigned char* data, int length, int* transferred, unsigned timeoutMs);

    std::shared_ptr<UsbDevice> device_;
    Location location_;
    uint8_t address_;
    TransferType type_;
    uint16_t maxPacketSize_;
    std::mutex handleMutex_;
    std::shared_ptr<class DeviceHandle> handle_;
};

} // namespace usb
