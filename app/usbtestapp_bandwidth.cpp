// SPDX-License-Identifier: GPL-3.0-or-later
// The window's side of the bandwidth test: the batched log feed, finding the
// tester and launching it.
#include "app/usbtestapp.h"

#include "app/resourcepath.h"
#include "bandwidth/bandwidthprocthread.h"
#include "pipegauge/base/exitcode.h"
#include "usb/hextext.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <cstring>

namespace {

#ifdef Q_OS_WIN
const QString tester_file_name = QStringLiteral("pipegauge.exe");
#else
const QString tester_file_name = QStringLiteral("pipegauge");
#endif

bool is_runnable_file(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

QString hex_argument(unsigned value, int digits) {
    return QString::fromStdString(usb::hex_number(value, digits));
}

// The IDs alone do not tell two identical boards apart, so the tester also
// learns where the chosen one is plugged in ("BUS:ADDRESS", as lsusb prints it).
QProcessEnvironment tester_environment(const usb::UsbDevice* device) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (device) {
        environment.insert(QStringLiteral("TALLYLOOP_USB_DEVICE"),
                           QStringLiteral("%1:%2")
                               .arg(device->bus_number(), 3, 10, QLatin1Char('0'))
                               .arg(device->address(), 3, 10, QLatin1Char('0')));
    }
    return environment;
}

// What pipegauge's exit statuses mean, in the words of its own list
// (pipegauge/exitcode.h). The numbers are the tester's interface: a pipegauge
// found along PATH may come from another build, and a status this build does
// not know gets no words.
QString tester_status_meaning(int status) {
    const char* meaning = pipegauge::exit_status_meaning(status);
    return status != pipegauge::ExitOk && meaning ? QString::fromUtf8(meaning) : QString();
}

// The log line for a tester that ended with `status`; none for one that
// succeeded, nor for one that could not be run (the runner has logged why), nor
// for one ended by a signal (signal_line says that).
std::optional<QString> status_line(int status) {
#ifdef Q_OS_WIN
    // Windows has no signals; a crash shows as an NTSTATUS code, which reads
    // negative as an int.
    if (status == 0 || status == BandwidthProcThread::no_status)
        return std::nullopt;
#else
    if (status <= 0)
        return std::nullopt;
#endif
    const QString meaning = tester_status_meaning(status);
#ifdef Q_OS_WIN
    // An NTSTATUS code (a crash, 0xC0000005 and the like) is known by its hex
    // digits, not by the negative number its bits make as an int.
    if (status < 0) {
        return QStringLiteral("pipegauge ended with status 0x%1")
            .arg(QString::number(static_cast<uint>(status), 16).toUpper());
    }
#endif
    const QString line = QStringLiteral("pipegauge ended with status %1").arg(status);
    return meaning.isEmpty() ? line : line + QStringLiteral(": ") + meaning;
}

QString signal_line(int signal_number) {
#ifdef Q_OS_WIN
    const char* description = nullptr;
#else
    const char* description = ::strsignal(signal_number);
#endif
    return QStringLiteral("pipegauge was ended by signal %1 (%2)")
        .arg(signal_number)
        .arg(description ? QString::fromLocal8Bit(description) : QStringLiteral("unknown"));
}

// Reads what the tester needs from the held device and the chosen endpoint and
// launches it. An ID the device cannot give counts as missing; libusb's reason
// goes to the log first, since the launch's own message cannot tell why.
void launch_for_endpoint(USBTestApp& window, const QString& mode,
                         const usb::UsbEndpoint& endpoint) {
    std::optional<uint16_t> vid;
    std::optional<uint16_t> pid;
    try {
        vid = window.device->idVendor();
        pid = window.device->idProduct();
    } catch (const std::exception& error) {
        window._bw_enqueue(QStringLiteral("Error reading the device's IDs: %1")
                               .arg(QString::fromLocal8Bit(error.what())));
    }
    window._run_cpp_tester(mode, endpoint.bEndpointAddress(), vid, pid);
}

// The two bandwidth buttons: check the choices, then launch on the endpoint the
// direction's selector shows.
void launch_from_selector(USBTestApp& window, const QComboBox* selector, const QString& mode,
                          const QString& no_endpoint_message) {
    window.select_endpoints();
    // A board that has gone counts as none, whether or not the list has caught
    // up with its departure yet.
    if (!window.device || !window.device->is_attached()) {
        window.log(QStringLiteral("Please select a device first."));
        return;
    }
    const auto endpoint = selector->currentData().value<std::shared_ptr<usb::UsbEndpoint>>();
    if (!endpoint) {
        window.log(no_endpoint_message);
        return;
    }
    launch_for_endpoint(window, mode, *endpoint);
}

} // namespace

void USBTestApp::_bw_enqueue(const QString& line) {
    _bw_log_buf.append(app::FeedEntry{line});
}

void USBTestApp::_bw_enqueue_tester_line(const QString& line) {
    _bw_budget.take(line, _bw_log_buf);
}

void USBTestApp::_bw_end_run() {
    _bw_budget.end_run(_bw_log_buf);
}

void USBTestApp::_flush_bw_log_buf() {
    _bw_budget.tick(_bw_log_buf);
    // Everything queued, as one append, unless that is more than lays out
    // within the pacer's goal: the view's layout of one large append is what
    // would freeze the window. What stays queued goes out at the next ticks,
    // in order.
    decltype(_bw_log_buf.size()) count = 0; // int in Qt 5, qsizetype in Qt 6
    qint64 characters = 0;
    QStringList texts;
    while (count < _bw_log_buf.size()) {
        QString text = _bw_budget.text(_bw_log_buf.at(count));
        if (!_bw_pacer.fits(count + 1, characters + text.size() + 1))
            break;
        characters += text.size() + 1;
        texts.append(text); // shared, not copied
        ++count;
    }
    const QTextDocument* document = log_output->document();
    const qint64 first_block = document->isEmpty() ? 0 : document->blockCount();
    app::FeedQueue appended;
    if (count == _bw_log_buf.size()) {
        appended.swap(_bw_log_buf);
    } else {
        appended = _bw_log_buf.mid(0, count);
        _bw_log_buf.erase(_bw_log_buf.begin(), _bw_log_buf.begin() + count);
    }
    QElapsedTimer laying_out;
    laying_out.start();
    if (!texts.isEmpty())
        log(texts.join(QLatin1Char('\n')));
    // Also with nothing appended: a flood's marker counts on.
    _bw_edit_log(_bw_budget.shown(appended, first_block));
    if (count > 0)
        _bw_pacer.laid_out(count, characters, laying_out.nsecsElapsed());
}

void USBTestApp::_bw_edit_log(const std::vector<app::OutputBudget::Edit>& edits) {
    if (edits.empty())
        return;
    QScrollBar* bar = log_output->verticalScrollBar();
    const bool at_bottom = bar->value() >= bar->maximum();
    QTextDocument* document = log_output->document();
    _bw_editing_log = true;
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    for (const app::OutputBudget::Edit& edit : edits) {
        const QTextBlock block = document->findBlockByNumber(int(edit.block));
        if (!block.isValid())
            continue;
        cursor.setPosition(block.position());
        cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
        cursor.insertText(edit.text);
    }
    cursor.endEditBlock();
    _bw_editing_log = false;
    if (at_bottom && bar->isVisible())
        bar->setValue(bar->maximum());
}

void USBTestApp::_bw_follow_log_clears() {
    connect(log_output->document(), &QTextDocument::contentsChange, this,
            [this](int, int removed, int) {
                if (removed > 0 && !_bw_editing_log)
                    _bw_budget.view_cleared();
            });
}

std::optional<QString> USBTestApp::_find_cpp_tester_exe() const {
    // Never the working directory: whatever lies in the folder the program was
    // started from (downloads, an unpacked archive, the home folder of a
    // desktop launch) must not run at a button press. A packaged build looks in
    // its package folder first, any other build in the folder of its own
    // executable.
    const bool packaged = app::is_packaged_build();
    const QString program_dir = QCoreApplication::applicationDirPath();
    QStringList candidates;
    if (packaged)
        candidates << app::resource_path(tester_file_name);
    // Empty only without an application object; a relative path would mean
    // the working directory again.
    if (!program_dir.isEmpty()) {
        const QDir dir(program_dir);
        if (!packaged)
            candidates << dir.filePath(tester_file_name);
        candidates << dir.filePath(QStringLiteral("cpp/") + tester_file_name)
                   << dir.filePath(QStringLiteral("cpp/build/") + tester_file_name);
    }
    for (const QString& candidate : candidates) {
        if (is_runnable_file(candidate))
            return candidate;
    }
    const QString on_path = QStandardPaths::findExecutable(tester_file_name);
    if (!on_path.isEmpty())
        return on_path;
    return std::nullopt;
}

void USBTestApp::_run_cpp_tester(const QString& mode, std::optional<uint8_t> endpoint_addr,
                                 std::optional<uint16_t> vid, std::optional<uint16_t> pid) {
    const std::optional<QString> tester = _find_cpp_tester_exe();
    if (!tester) {
        _bw_enqueue(QStringLiteral("C++ tester executable not found."));
        return;
    }
    if (!vid || !pid || !endpoint_addr) {
        _bw_enqueue(QStringLiteral("Error: VID, PID, or Endpoint not selected for the test."));
        return;
    }
    // Two testers on one device would only fight over its interface.
    if (_bw_thread && _bw_thread->isRunning()) {
        log(QStringLiteral("Error: A bandwidth test is already running."));
        return;
    }
    const QStringList args{*tester, hex_argument(*vid, 4), hex_argument(*pid, 4),
                           hex_argument(*endpoint_addr, 2), mode};

    // The runner has no parent and deletes itself once run() has returned, so
    // neither replacing _bw_thread nor closing the window destroys it while it
    // runs; _bw_thread (a QPointer) empties itself then.
    auto* runner = new BandwidthProcThread(args, std::nullopt, tester_environment(device.get()));
    _bw_thread = runner;
    _bw_budget.start_run(_bw_log_buf);
    // The runner emits its lines on this thread, in batches it queues to
    // itself: taken in directly, a flood's line costs no event of its own.
    connect(runner, &BandwidthProcThread::log_line, this, &USBTestApp::_bw_enqueue_tester_line,
            Qt::DirectConnection);
    // Queued like the lines, so how the tester ended comes after its last line.
    // The run's last lines come before it.
    connect(
        runner, &BandwidthProcThread::ended_by_signal, this,
        [this](int signal_number) {
            _bw_end_run();
            _bw_enqueue(signal_line(signal_number));
        },
        Qt::QueuedConnection);
    connect(
        runner, QOverload<int>::of(&BandwidthProcThread::finished), this,
        [this](int status) {
            _bw_end_run();
            if (const std::optional<QString> line = status_line(status))
                _bw_enqueue(*line);
        },
        Qt::QueuedConnection);
    connect(runner, &QThread::finished, runner, &QObject::deleteLater);
    runner->start();
}

void USBTestApp::test_write_bandwidth() {
    launch_from_selector(*this, wr_endpoint_selector, QStringLiteral("write"),
                         QStringLiteral("Please select a valid write endpoint."));
}

void USBTestApp::test_read_bandwidth() {
    launch_from_selector(*this, rd_endpoint_selector, QStringLiteral("read"),
                         QStringLiteral("Please select a valid read endpoint."));
}
