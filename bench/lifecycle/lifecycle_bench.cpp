// One TN_RUN and one TN_STOP against fipdrv on the board model, each reported
// with the number of device control requests it makes, next to a bare round
// trip of a packet socket between two processes with a page write's sizes.
// The bare round trips are interleaved with the measured requests: after each
// request the counting devctl below makes one bare round trip, timed on its
// own and left out of the call's time, so that both see the same machine.
// Per iteration: ratio = call time / (sum of its bare round trips); the
// counters are medians over the iterations.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <tarnova/fipcode.h>
#include <tarnova/status.h>
#include <tarnova/tn.h>
#include <tarnova/vda.h>

#include "support/driver_process.h"
#include "support/quiet_stdout.h"
#include "lifecycle/station_support.h"
#include "support/round_trip.h"

namespace {

using Clock = std::chrono::steady_clock;

// Round trip through the same kind of socket as "/dev/fip" (a packet socket to
// another process), with the sizes of a page write: a request of 146 bytes out,
// a reply of 153 bytes back.
constexpr size_t kPageWriteRequest = 146, kPageWriteReply = 153;

tarnova_bench::Echo echo;
std::atomic<uint64_t> requests{0};
// Time spent in the interleaved bare round trips (ns), to be left out of the
// measured call and to serve as its baseline.
double bare_ns = 0;

}  // namespace

// Counts the library's device control requests, passes each on and follows it
// with one bare round trip.
extern "C" int devctl(int fd, int dcmd, void *data, size_t nbytes, int *info)
{
    using devctl_fn = int (*)(int, int, void *, size_t, int *);
    static devctl_fn next = reinterpret_cast<devctl_fn>(dlsym(RTLD_NEXT, "devctl"));
    requests.fetch_add(1, std::memory_order_relaxed);
    int rc = next(fd, dcmd, data, nbytes, info);
    if (echo.running()) {
        auto t0 = Clock::now();
        echo.round_trip(kPageWriteRequest, kPageWriteReply);
        bare_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    return rc;
}

namespace {

struct Bench {
    tarnova_test::DriverProcess driver{{{"FIP_MODEL_DEVICE_TYPE", "1"}, {"FIP_MODEL_SPEED", "2"}}};
    std::string conf = lifecycle::sample_conf(0, "2M5");

    bool start()
    {
        if (!driver.start())
            return false;
        driver.use_here();
        // The echo process is forked before the open, so that it holds no
        // copy of the descriptor.
        return echo.start() && TN_DEVICE_OPEN(BOARD_PCI, 1) == 0;
    }
    ~Bench()
    {
        echo.stop();
        TN_DEVICE_CLOSE();
    }
};

using tarnova_bench::QuietStdout;

// Per-iteration samples of one benchmark.
struct Samples {
    std::vector<double> call_ns, bare_ns, requests;
};

// Runs one call: its time without the interleaved bare round trips, their
// time and its request count go into the samples.
template <typename F>
uint32_t timed(F call, Samples &samples)
{
    uint64_t before = requests.load();
    double bare_before = bare_ns;
    auto t0 = Clock::now();
    uint32_t status = call();
    auto t1 = Clock::now();
    double bare = bare_ns - bare_before;
    samples.call_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() - bare);
    samples.bare_ns.push_back(bare);
    samples.requests.push_back(static_cast<double>(requests.load() - before));
    return status;
}

void report(benchmark::State &state, const Samples &samples)
{
    std::vector<double> ratio, round_trip;
    for (size_t i = 0; i < samples.call_ns.size(); ++i) {
        if (samples.bare_ns[i] <= 0 || samples.requests[i] <= 0)
            continue;
        ratio.push_back(samples.call_ns[i] / samples.bare_ns[i]);
        round_trip.push_back(samples.bare_ns[i] / samples.requests[i]);
    }
    state.counters["requests"] = tarnova_bench::median(samples.requests);
    state.counters["call_us"] = tarnova_bench::median(samples.call_ns) / 1000.0;
    state.counters["round_trip_us"] = tarnova_bench::median(round_trip) / 1000.0;
    state.counters["ratio"] = tarnova_bench::median(ratio);
}

void BM_TN_RUN(benchmark::State &state)
{
    Bench bench;
    if (!bench.start()) {
        state.SkipWithError("no driver");
        return;
    }
    QuietStdout quiet;
    Samples samples;
    for (auto _ : state) {
        uint32_t status = timed([&] { return TN_RUN(TN_FORMAT_XML, bench.conf.c_str()); }, samples);
        state.PauseTiming();
        if (status != 0 || TN_STOP() != 0) {
            state.ResumeTiming();
            state.SkipWithError(GET_VTL_ERROR(status));
            break;
        }
        state.ResumeTiming();
    }
    report(state, samples);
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
    Samples samples;
    for (auto _ : state) {
        state.PauseTiming();
        uint32_t status = TN_RUN(TN_FORMAT_XML, bench.conf.c_str());
        state.ResumeTiming();
        uint32_t stopped = timed([] { return TN_STOP(); }, samples);
        if (status != 0 || stopped != 0) {
            state.SkipWithError(GET_VTL_ERROR(status ? status : stopped));
            break;
        }
    }
    report(state, samples);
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
    Samples samples;
    for (auto _ : state) {
        uint32_t status = timed([] { return FIP_WRITE_PHY(2047, zeros); }, samples);
        if (status != 0) {
            state.SkipWithError(GET_VTL_ERROR(status));
            break;
        }
    }
    report(state, samples);
}
BENCHMARK(BM_ONE_PAGE_WRITE)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
