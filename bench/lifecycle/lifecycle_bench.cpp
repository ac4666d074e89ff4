// One TN_RUN and one TN_STOP against fipdrv on the board model, each reported
// with the number of device control requests it makes and the bare round trip
// of a packet socket between two processes with a page write's sizes,
// measured in the same run:
// ratio = time / (requests x round trip).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <tarnova/fipcode.h>
#include <tarnova/status.h>
#include <tarnova/tn.h>
#include <tarnova/vda.h>

#include "support/driver_process.h"
#include "lifecycle/station_support.h"

namespace {

std::atomic<uint64_t> requests{0};

}  // namespace

// Counts the library's device control requests and passes each on.
extern "C" int devctl(int fd, int dcmd, void *data, size_t nbytes, int *info)
{
    using devctl_fn = int (*)(int, int, void *, size_t, int *);
    static devctl_fn next = reinterpret_cast<devctl_fn>(dlsym(RTLD_NEXT, "devctl"));
    requests.fetch_add(1, std::memory_order_relaxed);
    return next(fd, dcmd, data, nbytes, info);
}

namespace {

// Round trip through the same kind of socket as "/dev/fip" (a packet socket to
// another process), with the sizes of a page write: a request of 146 bytes out,
// a reply of 153 bytes back.
double socket_round_trip_ns()
{
    constexpr size_t kRequest = 146, kReply = 153;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
        return 0;
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        char buffer[kReply] = {};
        while (read(sv[1], buffer, sizeof buffer) > 0)
            if (write(sv[1], buffer, kReply) != static_cast<ssize_t>(kReply))
                break;
        _exit(0);
    }
    close(sv[1]);
    char request[kRequest] = {}, reply[kReply];
    constexpr int kRounds = 20000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        if (write(sv[0], request, sizeof request) != static_cast<ssize_t>(sizeof request))
            break;
        if (read(sv[0], reply, sizeof reply) <= 0)
            break;
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
    close(sv[0]);
    waitpid(pid, nullptr, 0);
    return ns;
}

struct Bench {
    tarnova_test::DriverProcess driver{{{"FIP_MODEL_DEVICE_TYPE", "1"}, {"FIP_MODEL_SPEED", "2"}}};
    std::string conf = lifecycle::sample_conf(0, "2M5");
    double round_trip_ns = 0;

    bool start()
    {
        if (!driver.start())
            return false;
        driver.use_here();
        round_trip_ns = socket_round_trip_ns();
        return TN_DEVICE_OPEN(BOARD_PCI, 1) == 0;
    }
    ~Bench()
    {
        TN_DEVICE_CLOSE();
    }
};

// The load lines go to /dev/null, not to the benchmark's report.
struct QuietStdout {
    QuietStdout()
    {
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    int saved;
};

// Runs one call, adding its time and its requests to the totals.
template <typename F>
uint32_t timed(F call, double &ns, uint64_t &counted)
{
    uint64_t before = requests.load();
    auto t0 = std::chrono::steady_clock::now();
    uint32_t status = call();
    auto t1 = std::chrono::steady_clock::now();
    counted += requests.load() - before;
    ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    return status;
}

void report(benchmark::State &state, double total_ns, uint64_t total_requests, double round_trip_ns)
{
    double per_call_ns = total_ns / static_cast<double>(state.iterations());
    double per_call_requests = static_cast<double>(total_requests) / static_cast<double>(state.iterations());
    state.counters["requests"] = per_call_requests;
    state.counters["round_trip_us"] = round_trip_ns / 1000.0;
    state.counters["ratio"] = per_call_ns / (per_call_requests * round_trip_ns);
}

void BM_TN_RUN(benchmark::State &state)
{
    Bench bench;
    if (!bench.start()) {
        state.SkipWithError("no driver");
        return;
    }
    QuietStdout quiet;
    double ns = 0;
    uint64_t counted = 0;
    for (auto _ : state) {
        uint32_t status = timed([&] { return TN_RUN(TN_FORMAT_XML, bench.conf.c_str()); }, ns, counted);
        state.PauseTiming();
        if (status != 0 || TN_STOP() != 0) {
            state.ResumeTiming();
            state.SkipWithError(GET_VTL_ERROR(status));
            break;
        }
        state.ResumeTiming();
    }
    report(state, ns, counted, bench.round_trip_ns);
}
BENCHMARK(BM_TN_RUN)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TN_STOP(benchmark::State &state)
{
    Bench bench;
    if (!bench.start()) {
        state.SkipWithError("no driver");
        return;
    }
    QuietStdout quiet;
    double ns = 0;
    uint64_t counted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        uint32_t status = TN_RUN(TN_FORMAT_XML, bench.conf.c_str());
        state.ResumeTiming();
        uint32_t stopped = timed([] { return TN_STOP(); }, ns, counted);
        if (status != 0 || stopped != 0) {
            state.SkipWithError(GET_VTL_ERROR(status ? status : stopped));
            break;
        }
    }
    report(state, ns, counted, bench.round_trip_ns);
}
BENCHMARK(BM_TN_STOP)->Unit(benchmark::kMillisecond)->Iterations(20);

// One page write, the request that most of a run and a stop are made of: the
// cost of one request through the driver next to the bare round trip.
void BM_ONE_PAGE_WRITE(benchmark::State &state)
{
    Bench bench;
    if (!bench.start()) {
        state.SkipWithError("no driver");
        return;
    }
    static const uint8_t zeros[128] = {};
    double ns = 0;
    uint64_t counted = 0;
    for (auto _ : state) {
        uint32_t status = timed([] { return FIP_WRITE_PHY(2047, zeros); }, ns, counted);
        if (status != 0) {
            state.SkipWithError(GET_VTL_ERROR(status));
            break;
        }
    }
    report(state, ns, counted, bench.round_trip_ns);
}
BENCHMARK(BM_ONE_PAGE_WRITE)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
