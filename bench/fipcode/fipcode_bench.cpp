// The shape of a configuration load through the FIPCODE command layer: 2048 page
// writes, then 330 pairs of a page write and its read-back (2708 requests), on
// fipdrv with the board model. Next to it the same number of bare round trips
// of the same sizes over the same kind of socket (a connected Unix-domain
// SOCK_SEQPACKET pair to another process that answers at once).
//
// Ratio reports load time / bare time; the goal is within 1.5. The same
// requests sent with devctl() directly on the descriptor show what the command
// layer itself adds (ratio_to_devctl) apart from the driver's register work.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include <devctl.h>
#include <string.h>

#include <tarnova/fipcode.h>
#include <tarnova/tls.h>

#include "support/driver_process.h"

namespace {

constexpr int kPages = 2048;
constexpr int kPairs = 330;

// Sizes of one request and of its reply on the host socket: 16-byte header and
// payload going out; 8-byte reply head, 16-byte devctl header and the reply
// payload coming back.
constexpr size_t kRequestBytes = 16 + 130;
constexpr size_t kWriteReplyBytes = 8 + 16 + 1;
constexpr size_t kReadReplyBytes = 8 + 16 + 129;

struct Board {
    tarnova_test::DriverProcess driver;
    int fd = -1;
    bool ok = false;

    Board()
    {
        if (!driver.start()) {
            fprintf(stderr, "fipdrv: %s\n", driver.output().c_str());
            return;
        }
        driver.use_here();
        fd = open("/dev/fip", O_RDWR);
        ok = fd >= 0 && initTLS() == 0 && setTLSDeviceType(2) == 0 &&
             setTLSDeviceHandle((uint32_t)fd) == 0;
    }
    ~Board()
    {
        if (fd >= 0) close(fd);
    }
};

// An answering process on the other end of a SOCK_SEQPACKET pair: the first
// request byte says which reply size to send.
struct Echo {
    int sock = -1;
    pid_t pid = -1;

    Echo()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(sv[0]);
            uint8_t in[512], out[512] = {0};
            for (;;) {
                ssize_t n = recv(sv[1], in, sizeof in, 0);
                if (n <= 0) _exit(0);
                size_t reply = in[0] ? kReadReplyBytes : kWriteReplyBytes;
                if (send(sv[1], out, reply, MSG_NOSIGNAL) < 0) _exit(0);
            }
        }
        close(sv[1]);
        sock = sv[0];
    }
    ~Echo()
    {
        if (sock >= 0) close(sock);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    void round_trip(bool read)
    {
        uint8_t out[kRequestBytes] = {0}, in[512];
        out[0] = read ? 1 : 0;
        send(sock, out, sizeof out, MSG_NOSIGNAL);
        recv(sock, in, sizeof in, 0);
    }
};

Board &board()
{
    static Board b;
    return b;
}

Echo &echo()
{
    static Echo e;
    return e;
}

bool load_shape()
{
    uint8_t page[128], back[128];
    bool ok = true;
    for (int p = 0; p < kPages; p++) {
        page[0] = (uint8_t)p;
        ok &= FIP_WRITE_PHY((uint16_t)p, page) == 0;
    }
    for (int i = 0; i < kPairs; i++) {
        page[1] = (uint8_t)i;
        ok &= FIP_WRITE_PHY((uint16_t)(128 + i), page) == 0;
        ok &= FIP_READ_PHY((uint16_t)(128 + i), back) == 0;
    }
    return ok;
}

// The same requests as load_shape, straight through devctl().
bool devctl_shape(int fd)
{
    uint8_t w[130] = {0}, r[130] = {0};
    bool ok = true;
    int info = 0;
    for (int p = 0; p < kPages; p++) {
        w[0] = (uint8_t)p;
        w[1] = (uint8_t)(p >> 8);
        w[2] = (uint8_t)p;
        ok &= devctl(fd, (int)DCMD_FIP_W_PHY, w, sizeof w, &info) == 0 && info == 0 && w[0] == 0;
    }
    for (int i = 0; i < kPairs; i++) {
        w[0] = (uint8_t)(128 + i);
        w[1] = (uint8_t)((128 + i) >> 8);
        ok &= devctl(fd, (int)DCMD_FIP_W_PHY, w, sizeof w, &info) == 0 && info == 0 && w[0] == 0;
        memset(r, 0, sizeof r);
        r[0] = (uint8_t)(128 + i);
        r[1] = (uint8_t)((128 + i) >> 8);
        ok &= devctl(fd, (int)DCMD_FIP_R_PHY, r, sizeof r, &info) == 0 && info == 0 && r[0] == 0;
    }
    return ok;
}

void bare_shape()
{
    for (int p = 0; p < kPages; p++) echo().round_trip(false);
    for (int i = 0; i < kPairs; i++) {
        echo().round_trip(false);
        echo().round_trip(true);
    }
}

void BM_ConfigurationLoadShape(benchmark::State &state)
{
    if (!board().ok) {
        state.SkipWithError("no driver");
        return;
    }
    for (auto _ : state) {
        if (!load_shape()) {
            state.SkipWithError("a request failed");
            return;
        }
    }
    state.counters["requests"] = kPages + 2 * kPairs;
}
BENCHMARK(BM_ConfigurationLoadShape)->Unit(benchmark::kMillisecond);

void BM_BareRoundTrips(benchmark::State &state)
{
    for (auto _ : state) bare_shape();
    state.counters["requests"] = kPages + 2 * kPairs;
}
BENCHMARK(BM_BareRoundTrips)->Unit(benchmark::kMillisecond);

void BM_DevctlLoadShape(benchmark::State &state)
{
    if (!board().ok) {
        state.SkipWithError("no driver");
        return;
    }
    for (auto _ : state) {
        if (!devctl_shape(board().fd)) {
            state.SkipWithError("a request failed");
            return;
        }
    }
    state.counters["requests"] = kPages + 2 * kPairs;
}
BENCHMARK(BM_DevctlLoadShape)->Unit(benchmark::kMillisecond);

// The shapes one after the other in each iteration: "ratio" is load time over
// bare time, "ratio_to_devctl" load time over the direct devctl() time.
void BM_LoadOverBare(benchmark::State &state)
{
    if (!board().ok) {
        state.SkipWithError("no driver");
        return;
    }
    double load = 0, bare = 0, direct = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!load_shape()) {
            state.SkipWithError("a request failed");
            return;
        }
        auto t1 = std::chrono::steady_clock::now();
        bare_shape();
        auto t2 = std::chrono::steady_clock::now();
        if (!devctl_shape(board().fd)) {
            state.SkipWithError("a request failed");
            return;
        }
        auto t3 = std::chrono::steady_clock::now();
        load += std::chrono::duration<double>(t1 - t0).count();
        bare += std::chrono::duration<double>(t2 - t1).count();
        direct += std::chrono::duration<double>(t3 - t2).count();
    }
    state.counters["ratio"] = bare > 0 ? load / bare : 0;
    state.counters["ratio_to_devctl"] = direct > 0 ? load / direct : 0;
}
BENCHMARK(BM_LoadOverBare)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
