// SPDX-License-Identifier: GPL-3.0-or-later
// A child program for the runner tests: writes scripted bytes, in scripted
// pieces with pauses between them, to standard output and standard error.
//
//   childprinter MODE [FILE]   or   CHILDPRINTER_MODE=MODE childprinter ARGS...
//
// The environment variable lets the program stand in for the bandwidth tester,
// whose arguments are fixed by the window. Unknown modes print the arguments.
// Modes with a number: "exit:N" ends with status N, "signal:N" by signal N,
// "longline:N" writes a line of N bytes (never held whole here) and then "after",
// "count:N", "paced:N" and "burst:N:K" print numbered lines (see there), "controls:N"
// N lines of control bytes; on Windows "terminate:N" (N decimal or 0x-hex) is
// killed with TerminateProcess and code N, as Task Manager kills (code 1).
// "slow" and "flood" create the file CHILDPRINTER_END_FILE names, if any, when
// they have run their whole course: a reader that went away first never sees it.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void out(const std::string& bytes, int fd = 1) {
    size_t done = 0;
    while (done < bytes.size()) {
        // At most 1 GiB a call: Windows counts a write in an unsigned int.
        const auto piece = static_cast<unsigned>(std::min<size_t>(bytes.size() - done, 1u << 30));
        const ssize_t n = ::write(fd, bytes.data() + done, piece);
        if (n <= 0)
            std::exit(2);
        done += static_cast<size_t>(n);
    }
}

void err(const std::string& bytes) {
    out(bytes, 2);
}

// Long enough that the reader has certainly taken in the piece before it.
void wait_a_moment() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

void mark_end() {
    if (const char* path = std::getenv("CHILDPRINTER_END_FILE"))
        std::fclose(std::fopen(path, "w"));
}

bool wait_for_file(const char* path) {
    for (int i = 0; i < 3000; ++i) {
        if (::access(path, F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The number after "NAME:" in `mode`, or -1 when `mode` is not of that form.
long long numbered(const std::string& mode, const std::string& name) {
    const std::string prefix = name + ":";
    if (mode.compare(0, prefix.size(), prefix) != 0)
        return -1;
    return std::atoll(mode.c_str() + prefix.size());
}

} // namespace

int main(int argc, char* argv[]) {
#ifdef _WIN32
    // The bytes as scripted: a text-mode stream would turn each LF into CR LF.
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
#endif
    const char* from_env = std::getenv("CHILDPRINTER_MODE");
    const std::string mode = from_env ? from_env : (argc > 1 ? argv[1] : "");
    const char* arg = argc > 2 ? argv[2] : "";

    if (mode == "crlf") {
        out("one\r\ntwo\r\n");
    } else if (mode == "cr") {
        out("one\rtwo\r");
    } else if (mode == "lf") {
        out("one\ntwo\n");
    } else if (mode == "mixed") {
        out("a\r\nb\rc\nd\n");
    } else if (mode == "empty") {
        out("\n\r\n\rx\n\n");
    } else if (mode == "noend") {
        out("first\nlast");
    } else if (mode == "splitline") {
        out("hel");
        wait_a_moment();
        out("lo\nwor");
        wait_a_moment();
        out("ld\n");
    } else if (mode == "splitchar") {
        // "café €" with the é and the € each cut between two writes.
        out("caf\xc3");
        wait_a_moment();
        out("\xa9 \xe2\x82");
        wait_a_moment();
        out("\xac\n");
    } else if (mode == "splitcrlf") {
        // A CR ends one write and its LF starts the next: still one line end.
        out("a\r");
        wait_a_moment();
        out("\nb\r");
        wait_a_moment();
        out("c\n");
    } else if (mode == "crlast") {
        out("a\r");
    } else if (mode == "invalid") {
        out("ok\xff\xfeok\n");
        wait_a_moment();
        out("after\n");
    } else if (mode == "truncated") {
        out("x\xe2\x82");
    } else if (mode == "stderr") {
        err("err1\nerr2\n");
    } else if (mode == "interleaved") {
        out("out1\n");
        err("err1\n");
        out("out2\n");
        err("err2\n");
    } else if (mode == "exit3") {
        out("bye\n");
        return 3;
    } else if (mode == "killed") {
        out("dying\n");
        ::signal(SIGTERM, SIG_DFL);
        ::raise(SIGTERM);
    } else if (const long long status = numbered(mode, "exit"); status >= 0) {
        out("last words\n");
        return static_cast<int>(status);
    } else if (const long long signal_number = numbered(mode, "signal"); signal_number > 0) {
        out("dying\n");
#ifndef _WIN32
        const rlimit no_core{0, 0}; // a crash on purpose needs no core file
        ::setrlimit(RLIMIT_CORE, &no_core);
#endif
        ::signal(static_cast<int>(signal_number), SIG_DFL);
        ::raise(static_cast<int>(signal_number));
        return 0;
    } else if (const long long length = numbered(mode, "longline"); length >= 0) {
        const std::string piece(1 << 20, 'x');
        for (long long left = length; left > 0; left -= static_cast<long long>(piece.size()))
            out(left >= static_cast<long long>(piece.size())
                    ? piece
                    : piece.substr(0, static_cast<size_t>(left)));
        out("\nafter\n");
    } else if (mode == "controls") {
        static const char controls[] = "nul\0esc\x1b[31mbel\abs\bdel\x7f tab\tend\n";
        out(std::string(controls, sizeof controls - 1));
#ifdef _WIN32
    } else if (mode == "startupinfo") {
        // How it was started: the show state its starter asked for, and
        // whether it has a console window.
        STARTUPINFOW info{};
        info.cb = sizeof info;
        GetStartupInfoW(&info);
        out("show " + std::string((info.dwFlags & STARTF_USESHOWWINDOW) ? "set" : "unset") + " " +
            std::to_string(info.wShowWindow) + "\n");
        out(std::string("console ") + (GetConsoleWindow() ? "yes" : "none") + "\n");
    } else if (mode.compare(0, 10, "terminate:") == 0) {
        // The same call that ends a process from outside; only the code
        // tells anyone how it ended.
        out("dying\n");
        TerminateProcess(GetCurrentProcess(),
                         static_cast<UINT>(std::strtoul(mode.c_str() + 10, nullptr, 0)));
#endif
    } else if (mode == "silent") {
    } else if (mode == "handshake") {
        // Holds its second line back until the reader has shown the first.
        const char* file = std::getenv("CHILDPRINTER_FILE");
        out("first\n");
        if (!wait_for_file(file ? file : arg))
            return 1;
        out("second\n");
    } else if (mode == "where") {
        char dir[4096];
        const char* value = std::getenv("CHILDPRINTER_VALUE");
        out(std::string(::getcwd(dir, sizeof dir) ? dir : "?") + "\n");
        out(std::string(value ? value : "<unset>") + "\n");
    } else if (mode == "slow") {
        for (int i = 1; i <= 1500; ++i) {
            out("tick " + std::to_string(i) + "\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        mark_end();
    } else if (const long long count = numbered(mode, "count"); count >= 0) {
        // "line 1" to "line N", then a failure, so that the window adds its
        // status line after the last.
        std::string block;
        for (long long i = 1; i <= count; ++i) {
            block += "line " + std::to_string(i) + "\n";
            if (block.size() >= 65536) {
                out(block);
                block.clear();
            }
        }
        out(block);
        return 1;
    } else if (const long long paced = numbered(mode, "paced"); paced >= 0) {
        // "line 1" to "line N" in pieces of 2000 lines, 200 ms apart: slower
        // than the window shows them, so none is left out for speed; then a
        // failure.
        for (long long i = 1; i <= paced; ++i) {
            out("line " + std::to_string(i) + "\n");
            if (i % 2000 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return 1;
    } else if (mode.compare(0, 6, "burst:") == 0) {
        // "burst:N:K": "line 1" to "line N" at once, then "after 1" to
        // "after K", each followed by a wait for the file CHILDPRINTER_FILE.k
        // (the tester silent meanwhile); then a failure.
        const char* file = std::getenv("CHILDPRINTER_FILE");
        const long long lines = std::atoll(mode.c_str() + 6);
        const size_t colon = mode.find(':', 6);
        const long long after =
            colon == std::string::npos ? 1 : std::atoll(mode.c_str() + colon + 1);
        std::string block;
        for (long long i = 1; i <= lines; ++i) {
            block += "line " + std::to_string(i) + "\n";
            if (block.size() >= 65536) {
                out(block);
                block.clear();
            }
        }
        out(block);
        for (long long k = 1; k <= after; ++k) {
            out("after " + std::to_string(k) + "\n");
            if (!wait_for_file((std::string(file ? file : arg) + "." + std::to_string(k)).c_str()))
                return 2;
        }
        return 1;
    } else if (const long long control_lines = numbered(mode, "controls"); control_lines >= 0) {
        // Lines of 4096 control bytes, each shown four times as long.
        const std::string line = std::string(4096, '\x01') + "\n";
        for (long long i = 0; i < control_lines; ++i)
            out(line);
        return 1;
    } else if (mode == "flood") {
        // Until the reader goes away (SIGPIPE) or a time limit passes.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string block;
        for (int i = 0; i < 1000; ++i)
            block += "flood line " + std::to_string(i) + "\n";
        while (std::chrono::steady_clock::now() < end)
            out(block);
        mark_end();
    } else {
        for (int i = 0; i < argc; ++i)
            out(std::string(argv[i]) + "\n");
    }
    return 0;
}
