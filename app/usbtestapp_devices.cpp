// SPDX-License-Identifier: GPL-3.0-or-later
// Device and endpoint discovery and selection: the window's side of the USB layer.
#include "app/usbtestapp.h"

#include "usb/hextext.h"
#include "usb/usbcontext.h"
#include "usb/usberror.h"

#include <QComboBox>
#include <QSignalBlocker>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <set>

namespace {

QString hex(unsigned value, int digits) {
    return QString::fromStdString(usb::hex_digits(value, digits));
}

template <typename T> std::shared_ptr<T> current_object(const QComboBox* selector) {
    return selector->currentData().value<std::shared_ptr<T>>();
}

QString device_label(uint16_t vendor_id, uint16_t product_id) {
    return QStringLiteral("VID: %1, PID: %2").arg(hex(vendor_id, 4), hex(product_id, 4));
}

QString device_line(const usb::UsbDevice& device) {
    return QStringLiteral("Selected device: VID=%1, PID=%2")
        .arg(hex(device.idVendor(), 4), hex(device.idProduct(), 4));
}

// A device whose descriptor cannot be read: listing it, or naming it.
void log_access_error(USBTestApp& window, const std::exception& error) {
    window.log(
        QStringLiteral("Error accessing device: %1").arg(QString::fromLocal8Bit(error.what())));
}

} // namespace

void USBTestApp::refresh_devices() {
    device_selector->clear();
    device_selector->addItem(QStringLiteral("Select a USB device"));

    std::vector<std::shared_ptr<usb::UsbDevice>> devices;
    try {
        devices = usb::UsbDevice::enumerate();
    } catch (const std::exception& error) {
        log(QStringLiteral("Error refreshing devices: %1")
                .arg(QString::fromLocal8Bit(error.what())));
        return;
    }

    if (devices.empty()) {
        log(QStringLiteral("No USB devices found"));
        return;
    }
    const int default_index = _list_devices(
        devices, [](const usb::UsbDevice& found) { return found.idVendor() == target_vid; });
    if (default_index > 0)
        device_selector->setCurrentIndex(default_index);
}

int USBTestApp::_list_devices(const std::vector<std::shared_ptr<usb::UsbDevice>>& devices,
                              const std::function<bool(const usb::UsbDevice&)>& pick) {
    int picked_index = 0;
    for (const auto& found : devices) {
        try {
            const QString label = device_label(found->idVendor(), found->idProduct());
            // The index the new item gets: a device left out keeps them in step.
            const int current_index = device_selector->count();
            device_selector->addItem(label, QVariant::fromValue(found));
            if (pick(*found))
                picked_index = current_index;
        } catch (const std::exception& error) {
            log_access_error(*this, error);
        }
    }
    return picked_index;
}

void USBTestApp::on_device_selected() {
    device = current_object<usb::UsbDevice>(device_selector);
    // Only a user (or the program acting for one) lands on the placeholder item
    // while devices are listed: a refresh adds it to an empty list.
    _placeholder_chosen =
        !device && device_selector->currentIndex() == 0 && device_selector->count() > 1;
    if (!device)
        return;
    try {
        log(device_line(*device));
    } catch (const std::exception& error) {
        log_access_error(*this, error);
        return;
    }
    populate_endpoints();
}

void USBTestApp::populate_endpoints() {
    wr_endpoint_selector->clear();
    rd_endpoint_selector->clear();
    wr_endpoint_selector->addItem(QStringLiteral("Select a writing endpoint"));
    rd_endpoint_selector->addItem(QStringLiteral("Select a reading endpoint"));

    // The walk visits every alternate setting, and an interface's settings
    // mostly repeat its endpoints: each address is listed once, as the first
    // setting that has it describes it, so that the lists show the device's
    // endpoints and not its settings.
    std::set<uint8_t> listed;
    try {
        device->walk_endpoints([this, &listed](const std::shared_ptr<usb::UsbEndpoint>& endpoint) {
            if (!listed.insert(endpoint->bEndpointAddress()).second)
                return;
            const bool in = endpoint->is_in();
            const QString text = QStringLiteral("EP %1 (%2)")
                                     .arg(hex(endpoint->bEndpointAddress(), 2),
                                          in ? QStringLiteral("IN") : QStringLiteral("OUT"));
            QComboBox* selector = in ? rd_endpoint_selector : wr_endpoint_selector;
            selector->addItem(text, QVariant::fromValue(endpoint));
        });
    } catch (const std::exception& error) {
        // What was listed before the failure stays selectable.
        log(QStringLiteral("Error reading endpoints: %1")
                .arg(QString::fromLocal8Bit(error.what())));
    }

    if (wr_endpoint_selector->count() > 1)
        wr_endpoint_selector->setCurrentIndex(1);
    if (rd_endpoint_selector->count() > 1)
        rd_endpoint_selector->setCurrentIndex(1);
}

void USBTestApp::on_wr_endpoint_selected() {
    if (auto endpoint = current_object<usb::UsbEndpoint>(wr_endpoint_selector))
        log(QStringLiteral("Selected wr endpoint: EP %1 OUT")
                .arg(hex(endpoint->bEndpointAddress(), 2)));
}

void USBTestApp::on_rd_endpoint_selected() {
    if (auto endpoint = current_object<usb::UsbEndpoint>(rd_endpoint_selector))
        log(QStringLiteral("Selected rd endpoint: EP %1 IN")
                .arg(hex(endpoint->bEndpointAddress(), 2)));
}

void USBTestApp::select_endpoints() {
    if (auto out = current_object<usb::UsbEndpoint>(wr_endpoint_selector))
        endpoint_out = std::move(out);
    if (auto in = current_object<usb::UsbEndpoint>(rd_endpoint_selector))
        endpoint_in = std::move(in);
}

void USBTestApp::clear_log() {
    log_output->clear();
    if (!device)
        return;
    try {
        log(device_line(*device));
    } catch (const std::exception& error) {
        log_access_error(*this, error);
    }
    on_wr_endpoint_selected();
    on_rd_endpoint_selected();
}

void USBTestApp::_start_hotplug_monitor() {
    _hotplug_timer = new QTimer(this);
    _hotplug_timer->setSingleShot(true);
    _hotplug_timer->setInterval(150);
    connect(_hotplug_timer, &QTimer::timeout, this, &USBTestApp::_apply_device_changes);
    // One connection made here, so that the monitor's thread only emits: a
    // functor handed over at every event would be created on that thread and
    // released on whichever thread drops it last.
    connect(this, &USBTestApp::_hotplug_events_waiting, this, &USBTestApp::_on_hotplug_events,
            Qt::QueuedConnection);
    try {
        // Runs on the monitor's thread: only wakes the GUI thread. Where
        // libusb has no hotplug events (Windows) the monitor polls the device
        // list instead; TALLYLOOP_NO_HOTPLUG=1 asks for that anywhere, so that
        // the polling can be run and tested on Linux too.
        _hotplug_monitor = usb::HotplugMonitor::start(
            usb::UsbContext::instance().get(), [this] { emit _hotplug_events_waiting(); },
            qgetenv("TALLYLOOP_NO_HOTPLUG") == "1");
    } catch (const std::exception&) {
        // Then the list follows "Refresh Devices" only; refresh_devices has
        // already reported a libusb that cannot start.
    }
}

void USBTestApp::_on_hotplug_events() {
    if (!_hotplug_monitor)
        return;
    for (auto& event : _hotplug_monitor->take_events())
        _hotplug_events.push_back(std::move(event));
    // Counted from the first event of a burst, not the last: a re-enumeration
    // falls within it, and a board that keeps coming and going cannot hold the
    // list back for ever.
    if (!_hotplug_timer->isActive())
        _hotplug_timer->start();
}

void USBTestApp::_apply_device_changes() {
    // What the list shows now: an event about a device it already shows (or no
    // longer shows) changes nothing, such as one that libusb queued before this
    // window listed that device.
    std::set<libusb_device*> listed;
    for (int i = 1; i < device_selector->count(); ++i) {
        if (const auto shown =
                device_selector->itemData(i).value<std::shared_ptr<usb::UsbDevice>>())
            listed.insert(shown->raw());
    }
    bool changed = false;
    for (const auto& event : std::exchange(_hotplug_events, {})) {
        const bool shown = listed.count(event.device.get()) > 0;
        if (event.arrived == shown)
            continue;
        changed = true;
        log(QStringLiteral("%1: %2").arg(event.arrived ? QStringLiteral("Device attached")
                                                       : QStringLiteral("Device detached"),
                                         device_label(event.vendor_id, event.product_id)));
        if (event.arrived)
            listed.insert(event.device.get());
        else
            listed.erase(event.device.get());
    }
    if (!changed)
        return;

    std::vector<std::shared_ptr<usb::UsbDevice>> devices;
    try {
        devices = usb::UsbDevice::enumerate();
    } catch (const std::exception&) {
        refresh_devices(); // says what went wrong, as the button does
        return;
    }
    // The choice stands while it can: the held board while it is attached, or
    // "Select a USB device" chosen on purpose. Otherwise (the held board has
    // gone, or nothing was ever chosen) the update is a refresh.
    const auto chosen = std::find_if(devices.begin(), devices.end(), [this](const auto& found) {
        return device && found->raw() == device->raw();
    });
    if (chosen == devices.end() && !(_placeholder_chosen && !device)) {
        refresh_devices();
        return;
    }
    // List the devices anew around the choice, quietly, keeping the held
    // device's very object (and so its endpoint selectors) or the placeholder.
    if (chosen != devices.end())
        *chosen = device;
    const QSignalBlocker quiet(device_selector);
    device_selector->clear();
    device_selector->addItem(QStringLiteral("Select a USB device"));
    const int chosen_index = _list_devices(
        devices, [this](const usb::UsbDevice& found) { return &found == device.get(); });
    device_selector->setCurrentIndex(chosen_index);
}
