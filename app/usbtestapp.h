// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "app/appendpacer.h"
#include "app/outputbudget.h"
#include "usb/hotplugmonitor.h"
#include "usb/usbdevice.h"
#include "usb/usbendpoint.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QHBoxLayout;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTextEdit;
class QTimer;
class HexSpinBox;
class USBTestThread;
class BandwidthProcThread;

Q_DECLARE_METATYPE(std::shared_ptr<usb::UsbDevice>)
Q_DECLARE_METATYPE(std::shared_ptr<usb::UsbEndpoint>)

// The one window. Its methods are defined in app/, one file per concern:
// construction and layout (usbtestapp.cpp), device and endpoint choice
// (usbtestapp_devices.cpp), the consistency test (usbtestapp_consistency.cpp),
// the bandwidth launcher and log feed (usbtestapp_bandwidth.cpp).
class USBTestApp : public QMainWindow {
    Q_OBJECT

public:
    // Vendor ID of the device chosen by default: the most common loopback
    // bring-up firmware.
    static constexpr uint16_t target_vid = 0x04b4;

    USBTestApp();
    ~USBTestApp() override;

    // Held device and endpoints: what the tests use.
    std::shared_ptr<usb::UsbDevice> device;
    std::shared_ptr<usb::UsbEndpoint> endpoint_in;
    std::shared_ptr<usb::UsbEndpoint> endpoint_out;

    QComboBox* device_selector = nullptr;
    QComboBox* wr_endpoint_selector = nullptr;
    QComboBox* rd_endpoint_selector = nullptr;
    QComboBox* test_mode_combo = nullptr;
    HexSpinBox* fixed_value_spin = nullptr;
    QSpinBox* max_tests_spinbox = nullptr;
    QPushButton* refresh_button = nullptr;
    QPushButton* test_random_button = nullptr;
    QProgressBar* progress_bar = nullptr;
    QPushButton* test_write_bandwidth_button = nullptr;
    QPushButton* test_read_bandwidth_button = nullptr;
    QTextEdit* log_output = nullptr;
    app::FeedQueue _bw_log_buf;
    QTimer* _bw_log_timer = nullptr;
    // One append of the feed holds at most this much; more waits for the next
    // tick. A real tester's lines of one tick are far fewer, and this much lays
    // out in a few tens of milliseconds (long lines without a blank, such as
    // escaped control bytes, take longest: 64 KiB of them took 80-200 ms).
    static constexpr int kMaxLinesPerAppend = 2000;
    static constexpr qint64 kMaxCharactersPerAppend = qint64{32} * 1024;
    // Less on a loaded machine: each append is sized to lay out within a goal.
    app::AppendPacer _bw_pacer{
        app::AppendPacer::Limits{kMaxLinesPerAppend, kMaxCharactersPerAppend}};
    // What of a tester's run reaches _bw_log_buf and stays in the view: all of
    // it, unless it floods or runs long.
    app::OutputBudget _bw_budget{
        app::OutputBudget::Limits{{kMaxLinesPerAppend, kMaxCharactersPerAppend}}};
    QPushButton* log_clear_button = nullptr;

    // Latest consistency worker; only replaced once it has finished.
    std::unique_ptr<USBTestThread> test_thread;
    // Latest bandwidth runner. Runners delete themselves once their run has
    // returned, so a closed window never destroys one that still runs.
    QPointer<BandwidthProcThread> _bw_thread;
    // Follows plugging while the window is open; none when libusb cannot.
    std::unique_ptr<usb::HotplugMonitor> _hotplug_monitor;

    // Appends one message to the log view as plain text, one paragraph per message.
    void log(const QString& message);

public slots:
    void refresh_devices();
    void on_device_selected();
    void on_wr_endpoint_selected();
    void on_rd_endpoint_selected();
    void populate_endpoints();

    void test_random_write_read();
    void update_progress(int progress);
    void append_log(const QString& message);

    // A message of the window's own, through the feed: never counted.
    void _bw_enqueue(const QString& line);
    // A line of the running tester, through the run's budget.
    void _bw_enqueue_tester_line(const QString& line);
    void _flush_bw_log_buf();

public:
    std::optional<QString> _find_cpp_tester_exe() const;
    void _run_cpp_tester(const QString& mode, std::optional<uint8_t> endpoint_addr,
                         std::optional<uint16_t> vid, std::optional<uint16_t> pid);

public slots:
    void test_write_bandwidth();
    void test_read_bandwidth();

    void select_endpoints();
    void clear_log();

protected:
    void closeEvent(QCloseEvent* event) override;

signals:
    // Emitted on the hotplug monitor's thread when it has gathered events; a
    // queued connection hands them to the GUI thread.
    void _hotplug_events_waiting();

private:
    void init_ui();
    // The window's rows, top to bottom; each makes its widgets and connects them.
    QHBoxLayout* _device_row();
    QHBoxLayout* _endpoint_row();
    QHBoxLayout* _consistency_row();
    QHBoxLayout* _progress_row();
    QHBoxLayout* _bandwidth_row();
    QHBoxLayout* _log_row();
    void _start_log_feed();
    void _stop_test_thread();
    // A tester's run has ended: what the budget held aside joins the feed.
    void _bw_end_run();
    // Brings the markers of a run in the log view up to date, keeping the view
    // at the bottom when it was there.
    void _bw_edit_log(const std::vector<app::OutputBudget::Edit>& edits);
    // An emptied view ("Clear Log") leaves the budget nothing to edit.
    void _bw_follow_log_clears();
    bool _bw_editing_log = false;

    // Device arrival and departure: events are gathered for a short while, so
    // that a re-enumeration (a departure and an arrival milliseconds apart)
    // updates the list once.
    void _start_hotplug_monitor();
    void _on_hotplug_events();
    void _apply_device_changes();
    // Adds an item for each device after the placeholder item; returns the index
    // of the last device that `pick` accepts, 0 for none.
    int _list_devices(const std::vector<std::shared_ptr<usb::UsbDevice>>& devices,
                      const std::function<bool(const usb::UsbDevice&)>& pick);

    QTimer* _hotplug_timer = nullptr;
    std::vector<usb::HotplugMonitor::Event> _hotplug_events;
    // "Select a USB device" was chosen on purpose while devices were listed.
    bool _placeholder_chosen = false;
};
