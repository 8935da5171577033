// The window's side of the bandwidth test: the batched log feed, finding the
// tester and launching it.
#include "usbtestapp.h"

#include "bandwidthprocthread.h"

#include <QTextEdit>

void USBTestApp::_bw_enqueue(const QString& line) { _bw_log_buf.append(line); }

void USBTestApp::_flush_bw_log_buf() {
    if (_bw_log_buf.isEmpty())
        return;
    const QString joined = _bw_log_buf.join(QLatin1Char('\n'));
    _bw_log_buf.clear();
    log(joined);
}

std::optional<QString> USBTestApp::_find_cpp_tester_exe() const { return std::nullopt; }

void USBTestApp::_run_cpp_tester(const QString&, std::optional<uint8_t>, std::optional<uint16_t>,
                                 std::optional<uint16_t>) {
    _bw_enqueue(QStringLiteral("C++ tester executable not found."));
}

void USBTestApp::test_write_bandwidth() { select_endpoints(); }

void USBTestApp::test_read_bandwidth() { select_endpoints(); }
