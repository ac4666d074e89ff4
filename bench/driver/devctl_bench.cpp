// Round trip of a small board command through "/dev/fip" (DCMD_FIP_GET_RGB_LED
// served by fipdrv in another process) next to a bare round trip of the same
// bytes over the same kind of socket to an echo process. Both are timed in the
// same iterations, interleaved, with the three processes on one CPU; the
// counter "ratio" is devctl / bare (goal: at most 1.5).
#include "support/driver_process.h"

#include <tarnova/fip_devctl.h>

#include <benchmark/benchmark.h>
#include <devctl.h>

#include <chrono>
#include <sched.h>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An echo process answering each 16-byte record with a 25-byte one, as the
// driver answers GET_RGB_LED (reply head, devctl reply header, one byte).
struct Echo {
    int fd = -1;
    pid_t pid = -1;
    Echo()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            ::close(sv[0]);
            uint8_t in[64], out[25] = {};
            for (;;) {
                ssize_t n = recv(sv[1], in, sizeof in, 0);
                if (n <= 0)
                    _exit(0);
                send(sv[1], out, sizeof out, MSG_NOSIGNAL);
            }
        }
        ::close(sv[1]);
        fd = sv[0];
    }
    ~Echo()
    {
        if (fd >= 0)
            ::close(fd);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    void round_trip()
    {
        uint8_t req[16] = {4, 0, 16, 0}, rep[64];
        send(fd, req, sizeof req, MSG_NOSIGNAL);
        recv(fd, rep, sizeof rep, 0);
    }
};

void BM_DevctlGetRgbLedVersusBare(benchmark::State& state)
{
    // One CPU for this process, the driver and the echo process (they inherit
    // it), so that both round trips hand over the CPU the same way.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    sched_setaffinity(0, sizeof one, &one);
    tarnova_test::DriverProcess drv;
    if (!drv.start()) {
        state.SkipWithError("fipdrv did not start");
        return;
    }
    drv.use_here();
    int fd = open("/dev/fip", O_RDWR);
    if (fd < 0) {
        state.SkipWithError("open /dev/fip failed");
        return;
    }
    Echo echo;
    using clock = std::chrono::steady_clock;
    std::chrono::nanoseconds devctl_time{0}, bare_time{0};
    for (auto _ : state) {
        uint8_t led = 0;
        auto t0 = clock::now();
        int rc = devctl(fd, static_cast<int>(DCMD_FIP_GET_RGB_LED), &led, 1, nullptr);
        auto t1 = clock::now();
        echo.round_trip();
        auto t2 = clock::now();
        benchmark::DoNotOptimize(rc);
        devctl_time += t1 - t0;
        bare_time += t2 - t1;
    }
    close(fd);
    double n = static_cast<double>(state.iterations());
    state.counters["devctl_us"] = std::chrono::duration<double, std::micro>(devctl_time).count() / n;
    state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare_time).count() / n;
    state.counters["ratio"] = static_cast<double>(devctl_time.count()) / static_cast<double>(bare_time.count());
}
BENCHMARK(BM_DevctlGetRgbLedVersusBare)->Iterations(20000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
