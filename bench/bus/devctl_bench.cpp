// What the controller model adds to a device control request: DCMD_FIP_R_PHY
// (130-byte buffer, 129 reply bytes, about 140 controller register accesses)
// against board commands of the same driver: DCMD_FIP_LIST_INTERNAL_REGISTERS
// (84 reply bytes, 21 bridge register reads) and DCMD_FIP_GET_RGB_LED (one
// byte, no register access: the bare round trip). Compare the three in one run.
#include "support/driver_process.h"

#include <tarnova/fip_devctl.h>

#include <benchmark/benchmark.h>
#include <devctl.h>

#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

struct Driver {
    tarnova_test::DriverProcess process;
    int fd = -1;
    Driver()
    {
        if (process.start()) {
            process.use_here();
            fd = open("/dev/fip", O_RDWR);
        }
    }
    ~Driver()
    {
        if (fd >= 0)
            close(fd);
    }
};

Driver& driver()
{
    static Driver d;
    return d;
}

void run(benchmark::State& state, uint32_t code, std::vector<uint8_t> request)
{
    Driver& d = driver();
    if (d.fd < 0) {
        state.SkipWithError("fipdrv did not start");
        return;
    }
    size_t n = ((code >> 16) & 0x3FFF) - 16;
    std::vector<uint8_t> buf(n);
    for (auto _ : state) {
        std::fill(buf.begin(), buf.end(), 0);
        std::copy(request.begin(), request.end(), buf.begin());
        int info = -1;
        if (devctl(d.fd, static_cast<int>(code), buf.data(), n, &info) != EOK || info != 0) {
            state.SkipWithError("request failed");
            return;
        }
        benchmark::DoNotOptimize(buf.data());
    }
}

void BM_ReadPhy(benchmark::State& state) { run(state, DCMD_FIP_R_PHY, {3, 0}); }
void BM_ListInternalRegisters(benchmark::State& state) { run(state, DCMD_FIP_LIST_INTERNAL_REGISTERS, {}); }
void BM_GetRgbLed(benchmark::State& state) { run(state, DCMD_FIP_GET_RGB_LED, {}); }

BENCHMARK(BM_GetRgbLed);
BENCHMARK(BM_ListInternalRegisters);
BENCHMARK(BM_ReadPhy);

} // namespace

BENCHMARK_MAIN();
