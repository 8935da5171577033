#pragma once

#include "descriptorset.h"
#include "usbemu.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace usbemu {

// One emulated device: answers the usbdevfs ioctls of every client that opened its
// node. The ioctl handler runs on umockdev's worker thread while the test thread
// observes and changes faults, so all state sits behind one mutex.
class EmulatedDevice {
public:
    explicit EmulatedDevice(const DeviceSpec& described);
    ~EmulatedDevice();

    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;

    const DeviceSpec& described() const { return spec_; }
    const DescriptorSet& descriptors() const { return descriptors_; }

    // The "handle-ioctl" signal of the device's umockdev handler lands here.
    bool handleIoctl(UMockdevIoctlClient* client);

    // In-flight URBs complete with -ESHUTDOWN, every later call fails with ENODEV.
    void unplug();
    bool isUnplugged() const;
    // Called when a Disconnect fault unplugs the device, on the worker thread and
    // before the faulty submission returns, so the owner can take the node away.
    void setUnplugHook(std::function<void()> hook);
    // umockdev does not say when a client process goes away: drop its claims and URBs.
    void dropVanishedClients();
    // umockdev reports a closed connection for some clients: forget that one at once.
    void dropClient(UMockdevIoctlClient* client);

    void addFault(const Fault& fault);
    void clearFaults();
    void setInterfaceBusy(uint8_t interface, bool busy);

    std::vector<std::vector<uint8_t>> writtenBlocks(uint8_t endpoint) const;
    uint64_t transferCount(uint8_t endpoint) const;
    uint64_t byteCount(uint8_t endpoint) const;
    std::vector<uint8_t> claimedInterfaces() const;
    uint64_t claimCount() const;
    uint64_t clearHaltCount(uint8_t endpoint) const;
    bool isHalted(uint8_t endpoint) const;

private:
    using Clock = std::chrono::steady_clock;
    struct Urb;
    struct EndpointState {
        uint64_t submitted = 0;
        uint64_t completed = 0;
        uint64_t bytes = 0;
        uint64_t produced = 0; // source pattern position
        uint64_t clearHalts = 0;
        bool halted = false;
        std::vector<std::vector<uint8_t>> blocks;
    };

    void complete(UMockdevIoctlClient* client, long result, int error);
    bool handleSubmit(UMockdevIoctlClient* client);
    bool handleReap(UMockdevIoctlClient* client);
    bool handleDiscard(UMockdevIoctlClient* client);
    bool handleClaim(UMockdevIoctlClient* client, unsigned interface);
    bool handleRelease(UMockdevIoctlClient* client, unsigned interface);
    bool handleSetInterface(UMockdevIoctlClient* client);
    bool handleSetConfiguration(UMockdevIoctlClient* client);
    bool handleClearHalt(UMockdevIoctlClient* client);
    bool writeArgument(UMockdevIoctlClient* client, const void* data, size_t size);
    bool readArgument(UMockdevIoctlClient* client, void* data, size_t size);

    void applyFaults(Urb& urb);
    void startControl(Urb& urb);
    void startIsochronous(Urb& urb);
    void pump();
    bool moveOut(Urb& urb);
    bool moveIn(Urb& urb);
    size_t nextChunk(const Urb& urb, size_t available) const;
    void finish(Urb& urb, int status);
    void halt(uint8_t address);
    void clearHalts(const std::set<uint8_t>& addresses);
    std::set<uint8_t> endpointsOf(const InterfaceSpec& interface) const;
    bool isEndpointOfActiveConfig(uint8_t address) const;
    const EndpointSpec* findEndpoint(uint8_t address) const;
    std::deque<uint8_t>& fifoOf(uint8_t inAddress);
    void releaseUrb(Urb& urb);
    void dropClientsLocked(bool (*gone)(UMockdevIoctlClient*, void*), void* context);

    const DeviceSpec spec_;
    const DescriptorSet descriptors_;

    mutable std::mutex mutex_;
    bool unplugged_ = false;
    std::function<void()> unplugHook_;
    std::vector<Fault> faults_;
    std::set<uint8_t> busyInterfaces_;
    std::map<UMockdevIoctlClient*, std::set<uint8_t>> claims_;
    uint64_t claimCount_ = 0;
    uint8_t activeConfig_;
    std::map<uint8_t, uint8_t> altSettings_; // interface -> alternate setting
    std::map<uint8_t, EndpointState> endpoints_;
    std::map<uint8_t, std::deque<uint8_t>> fifos_; // keyed by the IN endpoint
    std::deque<Urb*> urbs_;                        // in submission order
    Clock::time_point linkFreeAt_;
};

} // namespace usbemu
