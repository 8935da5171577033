// SPDX-License-Identifier: GPL-3.0-or-later
// The USB stack's own ceiling: asks the kernel's host-side test driver
// (usbtest, bound to interface 0 of a Gadget Zero device) to run its bulk
// performance test through usbfs, and prints what it moved.
//
//   usbtest_ceiling DEVICE_NODE out|in ITERATIONS LENGTH QUEUE
//
// DEVICE_NODE is /dev/bus/usb/BBB/DDD. The driver queues QUEUE transfers of
// LENGTH bytes and repeats that ITERATIONS times (its tests 27, bulk OUT, and
// 28, bulk IN). Prints "BYTES SECONDS", the seconds as the driver measured them.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The driver's request, as its 64-bit ioctl lays it out.
struct UsbtestParam {
    uint32_t test_num;
    uint32_t iterations;
    uint32_t length;
    uint32_t vary;
    uint32_t sglen;
    int64_t duration_sec;
    int64_t duration_usec;
};
static_assert(sizeof(UsbtestParam) == 40, "usbtest's 64-bit request is 40 bytes");

constexpr unsigned long kUsbtestRequest = _IOWR('U', 100, UsbtestParam);
constexpr uint32_t kBulkOutPerformance = 27;
constexpr uint32_t kBulkInPerformance = 28;

} // namespace

int main(int argc, char** argv) {
    if (argc != 6 || (std::strcmp(argv[2], "out") != 0 && std::strcmp(argv[2], "in") != 0)) {
        std::fprintf(stderr, "usage: usbtest_ceiling DEVICE_NODE out|in ITERATIONS LENGTH QUEUE\n");
        return 2;
    }
    UsbtestParam param{};
    param.test_num = std::strcmp(argv[2], "out") == 0 ? kBulkOutPerformance : kBulkInPerformance;
    param.iterations = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
    param.length = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
    param.sglen = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0));

    const int fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        std::fprintf(stderr, "usbtest_ceiling: cannot open %s: %s\n", argv[1],
                     std::strerror(errno));
        return 1;
    }
    usbdevfs_ioctl request{};
    request.ifno = 0;
    request.ioctl_code = static_cast<int>(kUsbtestRequest);
    request.data = &param;
    const int rc = ioctl(fd, USBDEVFS_IOCTL, &request);
    const int error = errno;
    close(fd);
    if (rc < 0) {
        std::fprintf(stderr,
                     "usbtest_ceiling: test %u failed: %s (is usbtest bound to interface 0?)\n",
                     param.test_num, std::strerror(error));
        return 1;
    }
    const double seconds =
        static_cast<double>(param.duration_sec) + static_cast<double>(param.duration_usec) / 1e6;
    std::printf("%llu %.6f\n",
                static_cast<unsigned long long>(param.iterations) * param.length * param.sglen,
                seconds);
    return 0;
}
