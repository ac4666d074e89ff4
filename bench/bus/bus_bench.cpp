// Variable transactions through the emulated bus: the arbiter's cost of one
// SEND_ID_DAT with its answer and its delivery, on a private medium and on a
// medium shared through a file.
#include "bus.h"
#include "bus/station_image.h"
#include "fipmodel/fullfip2.h"
#include "fullfip2/model_regs.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using namespace fipmodel;
namespace si = station_image;

void load(Fullfip2& chip, const si::Image& im)
{
    for (auto [a, v] : im.words)
        chip.set_memory_word(a, v);
}

void run(benchmark::State& state, std::shared_ptr<Medium> medium)
{
    Fullfip2 s0(Fullfip2Options{medium, 0, {}});
    Fullfip2 s1(Fullfip2Options{medium, 1, {}});
    load(s0, si::station0(false));
    load(s1, si::station1(false));
    ModelRegs r0{s0}, r1{s1};
    if (r0.simple_cmd(0xFF, 0x0600) != 0 || r1.simple_cmd(0xFF, 0x0600) != 0 ||
        r1.write_cmd(0x90, 11, {1, 2}) != 0) {
        state.SkipWithError("stations did not start");
        return;
    }
    for (auto _ : state) {
        medium->lock();
        medium_variable_transaction(medium->state(), 0, si::kVar1, monotonic_us());
        medium->unlock();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_VariableTransactionPrivateMedium(benchmark::State& state)
{
    run(state, Medium::create_private());
}
BENCHMARK(BM_VariableTransactionPrivateMedium);

void BM_VariableTransactionSharedMedium(benchmark::State& state)
{
    char dir[] = "/tmp/fipbusXXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string path = std::string(dir) + "/medium";
    {
        auto medium = Medium::open_shared(path);
        if (!medium)
            state.SkipWithError("cannot open the medium");
        else
            run(state, medium);
    }
    unlink(path.c_str());
    rmdir(dir);
}
BENCHMARK(BM_VariableTransactionSharedMedium);

} // namespace

BENCHMARK_MAIN();
