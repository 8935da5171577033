// SPDX-License-Identifier: GPL-3.0-or-later
#include "bandwidth/childoutput.h"

#ifdef Q_OS_WIN
#include <qt_windows.h>

namespace {

// Enough for a burst of a tester's lines, small enough that a flooding child
// soon waits for the reader.
constexpr DWORD pipe_size = 64 * 1024;

QString windows_error_text(const char* what, DWORD code) {
    return QStringLiteral("%1 failed: %2").arg(QLatin1String(what), qt_error_string(int(code)));
}

} // namespace

ChildOutput::ChildOutput(QProcess& process_) : process(process_) {
    // The child's own copies: ours are not passed on to the child.
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE reading = nullptr;
    HANDLE writing = nullptr;
    if (!CreatePipe(&reading, &writing, &inherited, pipe_size)) {
        error = windows_error_text("CreatePipe", GetLastError());
        return;
    }
    read_end = reading;
    write_end = writing;
    if (!SetHandleInformation(reading, HANDLE_FLAG_INHERIT, 0)) {
        error = windows_error_text("SetHandleInformation", GetLastError());
        return;
    }
    // QProcess makes no pipe of its own; redirect() puts ours in its place.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
}

ChildOutput::~ChildOutput() {
    if (read_end)
        CloseHandle(read_end);
    if (write_end)
        CloseHandle(write_end);
}

void ChildOutput::redirect(QProcess::CreateProcessArguments* call) const {
    call->startupInfo->dwFlags |= STARTF_USESTDHANDLES;
    call->startupInfo->hStdOutput = write_end;
    call->startupInfo->hStdError = write_end;
}

void ChildOutput::child_started() {
    if (write_end)
        CloseHandle(write_end);
    write_end = nullptr;
}

ChildOutput::Read ChildOutput::read(QByteArray& bytes) {
    bytes.resize(int(pipe_size));
    DWORD taken = 0;
    if (ReadFile(read_end, bytes.data(), pipe_size, &taken, nullptr)) {
        bytes.resize(int(taken));
        return Read::more;
    }
    bytes.clear();
    const DWORD code = GetLastError();
    // Every write end is closed: the child and whatever it started are done.
    if (code == ERROR_BROKEN_PIPE)
        return Read::ended;
    error = windows_error_text("ReadFile", code);
    return Read::failed;
}

#else

ChildOutput::ChildOutput(QProcess& process_) : process(process_) {
    process.setProcessChannelMode(QProcess::MergedChannels);
}

ChildOutput::~ChildOutput() = default;

void ChildOutput::child_started() {}

ChildOutput::Read ChildOutput::read(QByteArray& bytes) {
    // False once the child has exited and its last output has been taken in,
    // or on a read error; until then it blocks while the child is silent.
    const bool more = process.waitForReadyRead(-1);
    bytes = process.readAll();
    if (more)
        return Read::more;
    if (process.error() == QProcess::ReadError) {
        error = process.errorString();
        return Read::failed;
    }
    return Read::ended;
}

#endif
