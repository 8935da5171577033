// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/usbtestapp.h"

#include "app/hexspinbox.h"
#include "bandwidth/bandwidthprocthread.h"
#include "loopback/usbtestthread.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

USBTestApp::USBTestApp() : QMainWindow(nullptr) {
    device.reset();
    endpoint_in.reset();
    endpoint_out.reset();
    init_ui();
    refresh_devices();
    _start_hotplug_monitor();
}

USBTestApp::~USBTestApp() {
    // No event may reach a window that is going away.
    _hotplug_monitor.reset();
    // A window destroyed without being closed must still not destroy a running worker.
    _stop_test_thread();
}

// The window is six rows, top to bottom. Widgets are made without a parent and
// reparented when the rows are set on the central widget, so the tab order is
// the rows' order. Each selector gets its first item before its signal is
// connected, so building the window runs no handler.
void USBTestApp::init_ui() {
    setWindowTitle(QStringLiteral("Tallyloop"));
    resize(800, 600);

    auto* main_layout = new QVBoxLayout;
    main_layout->addLayout(_device_row());
    main_layout->addLayout(_endpoint_row());
    main_layout->addLayout(_consistency_row());
    main_layout->addLayout(_progress_row());
    main_layout->addLayout(_bandwidth_row());
    main_layout->addLayout(_log_row());
    auto* central_widget = new QWidget;
    central_widget->setLayout(main_layout);
    setCentralWidget(central_widget);
}

QHBoxLayout* USBTestApp::_device_row() {
    device_selector = new QComboBox;
    device_selector->addItem(QStringLiteral("Select a USB device"));
    connect(device_selector, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &USBTestApp::on_device_selected);
    refresh_button = new QPushButton(QStringLiteral("Refresh Devices"));
    connect(refresh_button, &QPushButton::clicked, this, &USBTestApp::refresh_devices);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("USB Devices:")));
    row->addWidget(device_selector);
    row->addWidget(refresh_button);
    return row;
}

QHBoxLayout* USBTestApp::_endpoint_row() {
    wr_endpoint_selector = new QComboBox;
    wr_endpoint_selector->addItem(QStringLiteral("Select a write endpoint"));
    connect(wr_endpoint_selector, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &USBTestApp::on_wr_endpoint_selected);
    rd_endpoint_selector = new QComboBox;
    rd_endpoint_selector->addItem(QStringLiteral("Select a read endpoint"));
    connect(rd_endpoint_selector, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &USBTestApp::on_rd_endpoint_selected);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Endpoints:")));
    row->addWidget(wr_endpoint_selector);
    row->addWidget(rd_endpoint_selector);
    return row;
}

QHBoxLayout* USBTestApp::_consistency_row() {
    test_mode_combo = new QComboBox;
    test_mode_combo->addItems({QStringLiteral("Random Test"), QStringLiteral("Fixed Value Test")});
    fixed_value_spin = new HexSpinBox;
    fixed_value_spin->setValue(255);
    fixed_value_spin->setPrefix(QStringLiteral("0x"));
    max_tests_spinbox = new QSpinBox;
    max_tests_spinbox->setRange(1, 5000000);
    max_tests_spinbox->setValue(10000);
    max_tests_spinbox->setPrefix(QStringLiteral("Max Tests: "));
    test_random_button = new QPushButton(QStringLiteral("Test Write/Read Consistency"));
    connect(test_random_button, &QPushButton::clicked, this, &USBTestApp::test_random_write_read);
    auto* row = new QHBoxLayout;
    row->addWidget(test_random_button);
    row->addWidget(max_tests_spinbox);
    row->addWidget(test_mode_combo);
    row->addWidget(fixed_value_spin);
    return row;
}

QHBoxLayout* USBTestApp::_progress_row() {
    progress_bar = new QProgressBar;
    progress_bar->setMinimum(0);
    progress_bar->setMaximum(100);
    progress_bar->setValue(0);
    progress_bar->setFormat(QStringLiteral("%v/%m (%p%)"));
    progress_bar->setTextVisible(true);
    auto* row = new QHBoxLayout;
    row->addWidget(progress_bar);
    return row;
}

QHBoxLayout* USBTestApp::_bandwidth_row() {
    test_write_bandwidth_button = new QPushButton(QStringLiteral("Bandwidth Write Test"));
    connect(test_write_bandwidth_button, &QPushButton::clicked, this,
            &USBTestApp::test_write_bandwidth);
    test_read_bandwidth_button = new QPushButton(QStringLiteral("Bandwidth Read Test"));
    connect(test_read_bandwidth_button, &QPushButton::clicked, this,
            &USBTestApp::test_read_bandwidth);
    auto* row = new QHBoxLayout;
    row->addWidget(test_write_bandwidth_button);
    row->addWidget(test_read_bandwidth_button);
    return row;
}

QHBoxLayout* USBTestApp::_log_row() {
    log_output = new QTextEdit;
    log_output->setReadOnly(true);
    // Nobody can undo in a read-only view; its undo history would only keep a
    // second copy of everything ever logged.
    log_output->setUndoRedoEnabled(false);
    _start_log_feed();

    log_clear_button = new QPushButton(QStringLiteral("Clear Log"));
    connect(log_clear_button, &QPushButton::clicked, this, &USBTestApp::clear_log);
    auto* row = new QHBoxLayout;
    row->addWidget(log_output);
    row->addWidget(log_clear_button);
    return row;
}

// The tester's lines reach the view in batches, one a tick.
void USBTestApp::_start_log_feed() {
    _bw_log_buf.clear();
    _bw_log_timer = new QTimer(this);
    _bw_log_timer->setInterval(50);
    connect(_bw_log_timer, &QTimer::timeout, this, &USBTestApp::_flush_bw_log_buf);
    _bw_log_timer->start();
    _bw_follow_log_clears();
}

void USBTestApp::log(const QString& message) {
    // QTextEdit::append guesses whether text is HTML, so device strings or tester
    // lines with markup would be rendered (or load files as images). This is the
    // same append, always as plain text: one new paragraph at the end, line
    // breaks inside the message becoming lines, and the view kept at the bottom
    // when it was there.
    QScrollBar* bar = log_output->verticalScrollBar();
    const bool at_bottom = bar->value() >= bar->maximum();
    QTextCursor cursor(log_output->document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    if (!log_output->document()->isEmpty())
        cursor.insertBlock(cursor.blockFormat(), cursor.charFormat());
    cursor.insertText(message);
    cursor.endEditBlock();
    if (at_bottom && bar->isVisible())
        bar->setValue(bar->maximum());
}
