// The driver's register work for one command without the socket: a page write
// and a page read (about 260 and 140 controller register accesses with their
// waits) run by the driver's handlers on a board model in this process, next to
// a single register read. This is the part of a "/dev/fip" request that the
// host's register accessors and the controller model cost. The model takes
// its settings from the environment (FIP_MODEL_FLAG_DELAY, FIP_MODEL_FIFO_DEPTH).
#include "fca/fca_board.h"

#include "fipmodel/fullfip2.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "resmgr-fca-func-internal.h"

namespace {

FcaBoard& board()
{
    static FcaBoard b(fipmodel::make_fullfip2_from_environment());
    return b;
}

void BM_PageWrite(benchmark::State& state)
{
    uint8_t p[130] = {};
    uint16_t page = 0;
    for (auto _ : state) {
        page = static_cast<uint16_t>((page + 1) % 2048);
        p[0] = static_cast<uint8_t>(page);
        p[1] = static_cast<uint8_t>(page >> 8);
        p[2] = static_cast<uint8_t>(page);
        if (fca_w_phy(board().device(), p) != 0 || p[0] != 0) {
            state.SkipWithError("page write failed");
            return;
        }
    }
}
BENCHMARK(BM_PageWrite);

void BM_PageRead(benchmark::State& state)
{
    uint8_t p[130] = {};
    uint16_t page = 0;
    for (auto _ : state) {
        page = static_cast<uint16_t>((page + 1) % 2048);
        std::memset(p, 0, sizeof p);
        p[0] = static_cast<uint8_t>(page);
        p[1] = static_cast<uint8_t>(page >> 8);
        if (fca_r_phy(board().device(), p) != 0 || p[0] != 0) {
            state.SkipWithError("page read failed");
            return;
        }
    }
}
BENCHMARK(BM_PageRead);

void BM_RegisterRead(benchmark::State& state)
{
    DeviceInfo* d = board().device();
    for (auto _ : state)
        benchmark::DoNotOptimize(read_ustate(d));
}
BENCHMARK(BM_RegisterRead);

} // namespace

BENCHMARK_MAIN();
