// SPDX-License-Identifier: GPL-3.0-or-later
// The window's side of the consistency test: start, progress, messages and the
// close-time stop.
#include "app/usbtestapp.h"

#include "app/hexspinbox.h"
#include "loopback/usbtestthread.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QProgressBar>
#include <QSpinBox>

void USBTestApp::test_random_write_read() {
    // The button starts a run and, pressed while one goes on, stops it: the
    // test in progress ends and the run's summary follows, as at a close.
    // Nothing waits here; a default run of 10000 tests lasts 17 minutes, and
    // closing the window must not be the only way to end it early.
    if (test_thread && test_thread->isRunning()) {
        test_thread->stop();
        return;
    }
    select_endpoints();
    // Endpoints of a board that has gone are no choice either: the selectors
    // still list them after an unplug, but a run on them could only fail, and
    // the bandwidth buttons refuse such a board too.
    if (!endpoint_out || !endpoint_in || !endpoint_out->device()->is_attached() ||
        !endpoint_in->device()->is_attached()) {
        log(QStringLiteral("Error: Please select valid IN and OUT endpoints."));
        return;
    }
    const int max_tests = max_tests_spinbox->value();
    progress_bar->setMaximum(max_tests);
    progress_bar->setValue(0);
    progress_bar->setFormat(QStringLiteral("%v/%1 (%p%)").arg(max_tests));

    const bool random = test_mode_combo->currentText() == QLatin1String("Random Test");
    std::optional<uint8_t> fixed_value;
    if (!random)
        fixed_value = static_cast<uint8_t>(fixed_value_spin->value());

    test_thread = std::make_unique<USBTestThread>(
        endpoint_out, endpoint_in, max_tests,
        random ? QStringLiteral("random") : QStringLiteral("fixed"), fixed_value);
    connect(test_thread.get(), &USBTestThread::progress_signal, this, &USBTestApp::update_progress,
            Qt::QueuedConnection);
    connect(test_thread.get(), &USBTestThread::log_signal, this, &USBTestApp::append_log,
            Qt::QueuedConnection);
    test_thread->start();
}

void USBTestApp::update_progress(int progress) {
    progress_bar->setValue(progress);
}

void USBTestApp::append_log(const QString& message) {
    log(message);
}

void USBTestApp::_stop_test_thread() {
    if (test_thread && test_thread->isRunning()) {
        test_thread->stop();
        test_thread->wait();
    }
}

void USBTestApp::closeEvent(QCloseEvent* event) {
    _stop_test_thread();
    // Show the stopped run's last messages (its summary) before the window goes.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    event->accept();
}
