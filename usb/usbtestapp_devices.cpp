// Device and endpoint discovery and selection: the window's side of the USB layer.
#include "usbtestapp.h"

#include "usberror.h"

#include <QComboBox>
#include <QTextEdit>

namespace {

// Fills the window's device and endpoint selectors and turns the user's choices into shared
// objects. Each listed row carries a shared_ptr as its item data, so on_device_selected() can take
// the device straight from the row that refresh_devices() added, then have populate_endpoints()
// list its endpoints by direction. select_endpoints() later copies the chosen ones into
// endpoint_out and endpoint_in. Row 0 of each selector is a prompt without data, which reads back
// as a null pointer.
QString hex(unsigned value, int digits) {
    return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0'));
}

// A row without data, or no current row, yields an invalid QVariant, from which value() makes an
// empty shared_ptr. T must match the type stored with the row, or the result is empty too.
template <typename T> std::shared_ptr<T> current_object(const QComboBox* selector) {
    return selector->currentData().value<std::shared_ptr<T>>();
}

QString device_line(const usb::UsbDevice& device) {
    return QStringLiteral("Selected device: VID=%1, PID=%2")
        .arg(hex(device.idVendor(), 4), hex(device.idProduct(), 4));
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

    // Row 0 is the prompt, so 0 also means that no device matched.
    int default_index = 0;
    if (devices.empty()) {
        log(QStringLiteral("No USB devices found"));
        return;
    }
    for (const auto& found : devices) {
        // Catching inside the loop lets the remaining devices be listed when one of them throws.
        try {
            const QString label = QStringLiteral("VID: %1, PID: %2")
                                      .arg(hex(found->idVendor(), 4), hex(found->idProduct(), 4));
            // The count before adding is the index the new row gets: with only the prompt present
            // it is 1. If several devices match target_vid, the last one wins.
            const int current_index = device_selector->count();
            device_selector->addItem(label, QVariant::fromValue(found));
            if (found->idVendor() == target_vid)
                default_index = current_index;
        } catch (const std::exception& error) {
            log(QStringLiteral("Error accessing device: %1")
                    .arg(QString::fromLocal8Bit(error.what())));
        }
    }
    if (default_index > 0)
        device_selector->setCurrentIndex(default_index);
}

void USBTestApp::on_device_selected() {
    // Choosing the prompt resets device to null, which clear_log() checks for.
    device = current_object<usb::UsbDevice>(device_selector);
    if (!device)
        return;
    try {
        log(device_line(*device));
    } catch (const std::exception& error) {
        log(QStringLiteral("Error accessing device: %1").arg(QString::fromLocal8Bit(error.what())));
        return;
    }
    populate_endpoints();
}

// Needs a non-null device, which on_device_selected() checks before calling.
void USBTestApp::populate_endpoints() {
    wr_endpoint_selector->clear();
    rd_endpoint_selector->clear();
    wr_endpoint_selector->addItem(QStringLiteral("Select a writing endpoint"));
    rd_endpoint_selector->addItem(QStringLiteral("Select a reading endpoint"));

    try {
        device->walkEndpoints([this](std::shared_ptr<usb::UsbEndpoint> endpoint) {
            const bool in = endpoint->isIn();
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

    // A count of 1 is the prompt alone; anything above that means row 1 holds the first endpoint
    // found.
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

// A selector left on its prompt keeps the endpoint taken earlier.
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
        log(QStringLiteral("Error accessing device: %1").arg(QString::fromLocal8Bit(error.what())));
    }
    // Both log nothing while their selector shows the prompt.
    on_wr_endpoint_selected();
    on_rd_endpoint_selected();
}
