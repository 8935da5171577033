// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Reading the window's log view, and waiting for its batched feed, in tests.
#include "app/usbtestapp.h"
#include "bandwidth/bandwidthprocthread.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

namespace windowlog {

// Every line the log view shows, in order; an empty view shows none.
inline QStringList lines(const USBTestApp& window) {
    QStringList shown;
    for (QTextBlock b = window.log_output->document()->begin(); b.isValid(); b = b.next())
        shown << b.text();
    if (shown == QStringList{QString()})
        return {};
    return shown;
}

// The last line shown, or an empty text.
inline QString last_line(const USBTestApp& window) {
    const QStringList shown = lines(window);
    return shown.isEmpty() ? QString() : shown.last();
}

// Waits for `ticks` further ticks of the feed's timer.
inline bool wait_feed_ticks(USBTestApp& window, int ticks) {
    QSignalSpy tick(window._bw_log_timer, &QTimer::timeout);
    while (tick.count() < ticks) {
        if (!tick.wait(1000))
            return false;
    }
    return true;
}

// Waits until the current runner has ended and deleted itself, and the feed has
// shown what it queued.
inline bool wait_runner_gone(USBTestApp& window, int timeout_ms = 20000) {
    QPointer<BandwidthProcThread> runner = window._bw_thread;
    return runner && QTest::qWaitFor([&] { return runner.isNull(); }, timeout_ms) &&
           wait_feed_ticks(window, 2);
}

} // namespace windowlog
