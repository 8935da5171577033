// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/usbemu/devicemodel.h"
#include "tests/usbemu/usbdevfsserver.h"
#include "tests/usbemu/usbemu.h"

#include <umockdev.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace usbemu {

namespace {

gboolean on_handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer server) {
    return static_cast<UsbdevfsServer*>(server)->handle_ioctl(client) ? TRUE : FALSE;
}

const char* speed_attribute(Speed speed) {
    switch (speed) {
    case Speed::Full:
        return "12";
    case Speed::High:
        return "480";
    case Speed::Super:
        return "5000";
    }
    return "480";
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

// sysfs attribute values are single lines.
// The testbed's record is lines of text, which refuses control characters and
// bytes that are not UTF-8; the strings on the wire keep every byte.
std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    }
    return text;
}

void on_client_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer server) {
    if (std::getenv("USBEMU_DEBUG"))
        std::fprintf(stderr, "usbemu: client %p vanished\n", static_cast<void*>(client));
    static_cast<UsbdevfsServer*>(server)->client_vanished(client);
}

} // namespace

struct Emulator::Impl {
    // A re-plug that waits for a transfer of the device's run.
    struct ReplugOnTransfer {
        uint8_t endpoint = 0;
        uint64_t transfer = 0;
        unsigned gone_ms = 0;
        unsigned after_ms = 0;
    };
    struct Entry {
        std::unique_ptr<DeviceModel> model;
        std::unique_ptr<UsbdevfsServer> server; // answers the node's ioctls for `model`
        UMockdevIoctlBase* handler = nullptr;
        std::string devnode;  // /dev/bus/usb/BBB/DDD
        std::string sysfs;    // /sys/devices/...
        DeviceSpec described; // what a re-plug makes afresh
        int bus = 0;
        std::string port; // the last part of the sysfs name, "1" in "1-1"
        std::vector<ReplugOnTransfer> replugs_on_transfer; // not yet due
    };

    UMockdevTestbed* testbed = nullptr;
    std::string root;
    mutable std::mutex mutex; // devices and the schedule
    std::mutex testbed_mutex; // testbed changes after construction
    std::set<std::string> removed_nodes;
    std::map<DeviceId, Entry> devices;
    DeviceId next_id = 1;
    std::multimap<std::chrono::steady_clock::time_point, DeviceId> scheduled_unplugs;
    std::multimap<std::chrono::steady_clock::time_point, DeviceId> scheduled_plugs;
    // A re-plugged device's earlier self: clients may still hold its node, so its
    // handler and model live until the emulator goes.
    std::vector<Entry> retired;
    // Addresses above those of first plugs (2 to 101), as a bus numbers a device
    // that comes back anew.
    int next_replug_devnum = 102;

    std::condition_variable wake;
    bool stopping = false;
    std::thread housekeeper;

    Entry& entry(DeviceId id) {
        const auto it = devices.find(id);
        if (it == devices.end())
            throw std::out_of_range("usbemu: no device " + std::to_string(id));
        return it->second;
    }
    const Entry& entry(DeviceId id) const { return const_cast<Impl*>(this)->entry(id); }

    // Takes the node and sysfs entry away and tells udev listeners. Runs on the test
    // thread, the housekeeping thread or umockdev's worker thread (a Disconnect fault),
    // so it has its own lock that is never held while waiting for a device.
    void remove_node(const std::string& sysfs) {
        std::lock_guard<std::mutex> lock(testbed_mutex);
        if (!removed_nodes.insert(sysfs).second)
            return;
        // The event carries the device's properties, so send it while sysfs still has them.
        umockdev_testbed_uevent(testbed, sysfs.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, sysfs.c_str());
    }

    // The node goes as the model stops answering, under the model's lock (its
    // unplug hook): by the time a host sees its transfers fail, the device is
    // no longer listed (otherwise a test that checks the list right after the
    // failure races the udev event), and no host finds it unlisted while it
    // still answers (the node gone first, a request slipped in before the
    // model was told and was answered).
    void unplug_locked(Entry& e) { e.model->unplug(); }

    // Makes the entry's device, model and node at `devnum` and announces it;
    // the sysfs path follows from its bus and port, so a device plugged again
    // is where it was.
    void plug(Entry& e, int devnum) {
        char node[32];
        std::snprintf(node, sizeof node, "bus/usb/%03d/%03d", e.bus, devnum);
        e.model = std::make_unique<DeviceModel>(e.described);
        e.server = std::make_unique<UsbdevfsServer>(*e.model);
        e.devnode = std::string("/dev/") + node;
        const std::string devpath = "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(e.bus) +
                                    "/" + std::to_string(e.bus) + "-" + e.port;
        e.sysfs = "/sys" + devpath;
        // Set before the testbed lock is taken: the hook itself takes that lock (from
        // a Disconnect fault, with the device's lock held), so the two are never
        // taken in the other order.
        e.model->set_unplug_hook([this, sysfs = e.sysfs] { remove_node(sysfs); });

        // Attach before the node exists: a client may open it as soon as it appears.
        e.handler = umockdev_ioctl_base_new();
        g_signal_connect(e.handler, "handle-ioctl", G_CALLBACK(on_handle_ioctl), e.server.get());
        g_signal_connect(e.handler, "client-vanished", G_CALLBACK(on_client_vanished),
                         e.server.get());
        GError* error = nullptr;
        std::lock_guard<std::mutex> testbed_lock(testbed_mutex);
        if (!umockdev_testbed_attach_ioctl(testbed, e.devnode.c_str(), e.handler, &error)) {
            const std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            g_object_unref(e.handler);
            throw std::runtime_error("usbemu: cannot attach ioctl handler: " + message);
        }

        char ids[64];
        std::ostringstream record;
        record << "P: " << devpath << "\n";
        record << "N: " << node << "\n";
        record << "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
        std::snprintf(ids, sizeof ids, "E: BUSNUM=%03d\nE: DEVNUM=%03d\n", e.bus, devnum);
        record << ids << "E: DEVNAME=" << e.devnode << "\n";
        std::snprintf(ids, sizeof ids, "E: PRODUCT=%x/%x/100\n", e.described.vendor_id,
                      e.described.product_id);
        record << ids;
        record << "A: busnum=" << e.bus << "\nA: devnum=" << devnum << "\n";
        record << "A: speed=" << speed_attribute(e.described.speed) << "\n";
        std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\n",
                      e.described.vendor_id, e.described.product_id);
        record << ids << "A: bcdDevice=0100\n";
        record << "A: bConfigurationValue=" << int(e.described.configs.front().value) << "\n";
        record << "A: bNumConfigurations=" << e.described.configs.size() << "\n";
        record << "A: bNumInterfaces=" << e.described.configs.front().interfaces.size() << "\n";
        record << "A: bDeviceClass=00\nA: bMaxPacketSize0="
               << int(e.model->descriptors().device()[7]) << "\n";
        // sysfs string attributes end in a newline, which readers strip (an escaped "\n"
        // in the record).
        if (!e.described.manufacturer.empty())
            record << "A: manufacturer=" << one_line(e.described.manufacturer) << "\\n\n";
        if (!e.described.product.empty())
            record << "A: product=" << one_line(e.described.product) << "\\n\n";
        if (!e.described.serial.empty())
            record << "A: serial=" << one_line(e.described.serial) << "\\n\n";
        if (!e.described.unreadable_descriptors)
            record << "H: descriptors=" << hex(e.model->descriptors().sysfs_blob()) << "\n";

        if (!umockdev_testbed_add_from_string(testbed, record.str().c_str(), &error)) {
            const std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            umockdev_testbed_detach_ioctl(testbed, e.devnode.c_str(), nullptr);
            g_object_unref(e.handler);
            throw std::runtime_error("usbemu: cannot add device: " + message);
        }
        removed_nodes.erase(e.sysfs);
    }

    // The same device back at the same port, as after a firmware reset: a fresh
    // model of its description (buffers empty, counts from zero) at a new
    // address, as a bus gives a device that enumerates again.
    void plug_again_locked(Entry& e) {
        unplug_locked(e);
        Entry back;
        back.described = e.described;
        back.bus = e.bus;
        back.port = e.port;
        const int devnum = next_replug_devnum;
        next_replug_devnum = next_replug_devnum >= 127 ? 102 : next_replug_devnum + 1;
        plug(back, devnum);
        // A re-plug still waiting for its transfer waits for it on the device
        // as it comes back.
        back.replugs_on_transfer = std::move(e.replugs_on_transfer);
        for (const ReplugOnTransfer& replug : back.replugs_on_transfer)
            back.model->mark_transfer(replug.endpoint, replug.transfer);
        retired.push_back(std::move(e));
        e = std::move(back);
    }

    // Re-plugs whose transfer the host has submitted are scheduled from the
    // time it did.
    void schedule_replugs_on_transfer() {
        for (auto& [id, e] : devices) {
            auto& waiting = e.replugs_on_transfer;
            for (auto it = waiting.begin(); it != waiting.end();) {
                const auto submitted = e.model->marked_time(it->endpoint, it->transfer);
                if (!submitted) {
                    ++it;
                    continue;
                }
                const auto unplug_at = *submitted + std::chrono::milliseconds(it->after_ms);
                scheduled_unplugs.emplace(unplug_at, id);
                scheduled_plugs.emplace(unplug_at + std::chrono::milliseconds(it->gone_ms), id);
                it = waiting.erase(it);
            }
        }
    }

    void housekeeping() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            wake.wait_for(lock, std::chrono::milliseconds(20));
            schedule_replugs_on_transfer();
            const auto now = std::chrono::steady_clock::now();
            while (!scheduled_unplugs.empty() && scheduled_unplugs.begin()->first <= now) {
                const auto it = devices.find(scheduled_unplugs.begin()->second);
                scheduled_unplugs.erase(scheduled_unplugs.begin());
                if (it != devices.end())
                    unplug_locked(it->second);
            }
            while (!scheduled_plugs.empty() && scheduled_plugs.begin()->first <= now) {
                const auto it = devices.find(scheduled_plugs.begin()->second);
                scheduled_plugs.erase(scheduled_plugs.begin());
                if (it != devices.end())
                    plug_again_locked(it->second);
            }
            for (auto& item : devices) {
                // The system notices an unbound function's departure.
                if (item.second.model->unbind_due())
                    unplug_locked(item.second);
                item.second.model->drop_vanished_clients();
            }
        }
    }
};

namespace {

const char kOwnerFile[] = "usbemu-owner";

// A process that dies without running the emulator's destructor (a crash, SIGKILL, a
// test runner's time-out) leaves its testbed behind. Each testbed names its owner, so
// the next emulator removes those whose owner is gone.
void remove_orphaned_testbeds(const std::filesystem::path& tmp) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tmp, error)) {
        if (entry.path().filename().string().rfind("umockdev.", 0) != 0)
            continue;
        std::FILE* owner = std::fopen((entry.path() / kOwnerFile).c_str(), "r");
        if (!owner)
            continue;
        long pid = 0;
        const bool named = std::fscanf(owner, "%ld", &pid) == 1 && pid > 0;
        std::fclose(owner);
        if (named && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), error);
    }
}

} // namespace

Emulator::Emulator() : impl_(std::make_unique<Impl>()) {
    remove_orphaned_testbeds(g_get_tmp_dir());
    impl_->testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    impl_->root = root;
    g_free(root);
    if (std::FILE* owner = std::fopen((impl_->root + "/" + kOwnerFile).c_str(), "w")) {
        std::fprintf(owner, "%ld\n", static_cast<long>(::getpid()));
        std::fclose(owner);
    }
    impl_->housekeeper = std::thread([this] { impl_->housekeeping(); });
}

Emulator::~Emulator() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->housekeeper.join();
    for (auto& item : impl_->devices) {
        Impl::Entry& e = item.second;
        e.model->unplug();
        // Announce it like any unplug, or a libusb context that outlives the emulator
        // keeps listing the device.
        impl_->remove_node(e.sysfs);
        g_signal_handlers_disconnect_by_data(e.handler, e.server.get());
        umockdev_testbed_detach_ioctl(impl_->testbed, e.devnode.c_str(), nullptr);
        g_object_unref(e.handler);
        e.server.reset();
        e.model.reset();
    }
    impl_->devices.clear();
    for (Impl::Entry& e : impl_->retired) {
        g_signal_handlers_disconnect_by_data(e.handler, e.server.get());
        umockdev_testbed_detach_ioctl(impl_->testbed, e.devnode.c_str(), nullptr);
        g_object_unref(e.handler);
    }
    impl_->retired.clear();
    g_object_unref(impl_->testbed);
    std::error_code ignored;
    std::filesystem::remove_all(impl_->root, ignored);
}

DeviceId Emulator::add_device(const DeviceSpec& described) {
    if (described.configs.empty())
        throw std::invalid_argument("usbemu: a device needs at least one configuration");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const DeviceId id = impl_->next_id++;
    const int index = id - 1;
    Impl::Entry e;
    e.described = described;
    e.bus = 1 + index / 100;
    e.port = std::to_string(1 + index % 100);
    impl_->plug(e, 2 + index % 100);
    impl_->devices.emplace(id, std::move(e));
    return id;
}

void Emulator::disconnect(DeviceId device) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->unplug_locked(impl_->entry(device));
}

void Emulator::disconnect_after(DeviceId device, unsigned ms) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->entry(device); // throws for an unknown device now rather than later
    impl_->scheduled_unplugs.emplace(
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), device);
    impl_->wake.notify_all();
}

void Emulator::replug(DeviceId device, unsigned gone_ms, unsigned after_ms) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->entry(device); // throws for an unknown device now rather than later
    const auto now = std::chrono::steady_clock::now();
    if (after_ms == 0)
        impl_->unplug_locked(impl_->entry(device));
    else
        impl_->scheduled_unplugs.emplace(now + std::chrono::milliseconds(after_ms), device);
    impl_->scheduled_plugs.emplace(now + std::chrono::milliseconds(after_ms + gone_ms), device);
    impl_->wake.notify_all();
}

void Emulator::replug_after_transfer(DeviceId device, uint8_t endpoint, uint64_t transfer,
                                     unsigned gone_ms, unsigned after_ms) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl::Entry& e = impl_->entry(device);
    e.replugs_on_transfer.push_back({endpoint, transfer, gone_ms, after_ms});
    e.model->mark_transfer(endpoint, transfer);
    impl_->wake.notify_all();
}

void Emulator::set_replug_description(DeviceId device, const DeviceSpec& described) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->entry(device).described = described;
}

void Emulator::hold_departure(DeviceId device, bool held) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->entry(device).model->hold_departure(held);
}

void Emulator::add_fault(DeviceId device, const Fault& fault) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->entry(device).model->add_fault(fault);
}

void Emulator::clear_faults(DeviceId device) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->entry(device).model->clear_faults();
}

void Emulator::set_open_refused(DeviceId device, bool refused) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const Impl::Entry& e = impl_->entry(device);
    const std::filesystem::path node = impl_->root + e.devnode;
    const std::filesystem::path kept = node.string() + ".usbemu-refused";
    std::error_code ignored;
    if (refused && !std::filesystem::exists(kept, ignored)) {
        // We run as root, so permission bits cannot refuse an open; a read-only kernel
        // attribute can: opening it for writing fails with EACCES even for root.
        std::filesystem::rename(node, kept, ignored);
        std::filesystem::create_symlink("/sys/kernel/uevent_seqnum", node, ignored);
    } else if (!refused && std::filesystem::exists(kept, ignored)) {
        std::filesystem::remove(node, ignored);
        std::filesystem::rename(kept, node, ignored);
    }
}

void Emulator::set_interface_busy(DeviceId device, uint8_t interface, bool busy) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->entry(device).model->set_interface_busy(interface, busy);
}

std::vector<std::vector<uint8_t>> Emulator::written_blocks(DeviceId device,
                                                           uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->entry(device).model->written_blocks(endpoint);
}

uint64_t Emulator::transfer_count(DeviceId device, uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->entry(device).model->transfer_count(endpoint);
}

uint64_t Emulator::byte_count(DeviceId device, uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->entry(device).model->byte_count(endpoint);
}

uint64_t Emulator::zero_packet_count(DeviceId device, uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->entry(device).model->zero_packet_count(endpoint);
}

std::vector<uint8_t> Emulator::claimed_interfaces(DeviceId device) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->entry(device).model->claimed_interfaces();
}

uint64_t Emulator::claim_count(DeviceId device) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->entry(device).model->claim_count();
}

bool Emulator::is_halted(DeviceId device, uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->entry(device).model->is_halted(endpoint);
}

uint64_t Emulator::clear_halt_count(DeviceId device, uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->entry(device).model->clear_halt_count(endpoint);
}

uint64_t Emulator::set_interface_count(DeviceId device, uint8_t interface) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->entry(device).model->set_interface_count(interface);
}

std::string Emulator::testbed_directory() const {
    return impl_->root;
}

std::string Emulator::sysfs_path(DeviceId device) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->entry(device).sysfs;
}

} // namespace usbemu
