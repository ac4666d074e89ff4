// Variable transactions through the emulated bus: the arbiter's cost of one
// SEND_ID_DAT with its answer and its delivery, on a private medium and on a
// medium shared through a file; and the transactions per second the running
// arbiter carries at each speed, over the medium's ceiling (docs/bus.md).
#include "bus.h"
#include "bus/station_image.h"
#include "fipmodel/fullfip2.h"
#include "fullfip2/model_regs.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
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
    const BusTiming timing = medium_timing(0);
    for (auto _ : state) {
        medium->lock();
        medium_variable_transaction(medium->state(), timing, 0, si::kVar1, monotonic_us());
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

// ---- transactions per second of a running arbiter -------------------------

// A network configuration's speed and slot time.
struct Speed {
    const char* name;
    uint16_t speed_bits;
    uint16_t tslot;          // FIP_TSlot_Value, slot time code 0
    double seconds;          // how long one iteration watches the bus
};

constexpr uint8_t kSilence = 40, kTurnAround = 20;   // the sample configurations' values
constexpr uint16_t kVar16 = 0x8600;                  // 16 bytes, produced by station 1
constexpr unsigned kValueLength = 16;
constexpr int kIdsPerMacrocycle = 64;

// FIP_Timer_Cnt of the network configuration.
uint16_t timer_cnt(const Speed& sp)
{
    return static_cast<uint16_t>(((kSilence - 5) << 8) | ((kTurnAround - 5) << 2) | sp.speed_bits);
}

// The ceiling: ID_DAT, a turn-around, RP_DAT (the frame, PDU type, length and
// the value), a turn-around, at the medium's timing for this configuration.
double ceiling_per_second(const Speed& sp)
{
    const BusTiming t = medium_timing(timer_cnt(sp));
    double bits = (kIdFrameBytes + kFrameFixedBytes + 2 + kValueLength) * 8.0;
    return 1e9 / (bits * static_cast<double>(t.bit_ns) + 2.0 * static_cast<double>(t.turn_around_ns));
}

si::Image throughput_image(const Speed& sp, bool arbiter)
{
    si::Image im;
    si::network_block(im, arbiter, arbiter ? 0 : 1);
    im.set(si::kNet + 4, timer_cnt(sp));
    im.set(si::kNet + 8, sp.tslot);
    int e = 1;
    si::add_var(im, e, {kVar16, 11, !arbiter, kValueLength, 0});
    if (arbiter) {
        uint32_t a = si::kBaZone + si::kProgram;
        for (int i = 0; i < kIdsPerMacrocycle; ++i) {
            im.set(a++, 0x0023);
            im.set(a++, kVar16);
            im.set(a++, 0x0100);
        }
        im.set(a, 0x0022);
    }
    return im;
}

uint64_t transactions(Medium& medium)
{
    medium.lock();
    uint64_t n = medium.state()->trace_next;
    medium.unlock();
    return n / 2;   // IdDat and RpDat
}

double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void throughput(benchmark::State& state, const Speed& sp)
{
    auto medium = Medium::create_private();
    Fullfip2 s0(Fullfip2Options{medium, 0, {}});
    Fullfip2 s1(Fullfip2Options{medium, 1, {}});
    load(s0, throughput_image(sp, true));
    load(s1, throughput_image(sp, false));
    ModelRegs r0{s0}, r1{s1};
    std::vector<uint8_t> value(kValueLength, 0x5A);
    if (r0.simple_cmd(0xFF, 0x0600) != 0 || r1.simple_cmd(0xFF, 0x0600) != 0 || r1.write_cmd(0x90, 11, value) != 0 ||
        r0.simple_cmd(0xD0, si::kProgram) != 0) {
        state.SkipWithError("stations did not start");
        return;
    }
    // Past the arbiter's start-up and the first transactions.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t carried = 0;
    double elapsed = 0, cpu = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        double c0 = process_cpu_seconds();
        uint64_t n0 = transactions(*medium);
        std::this_thread::sleep_for(std::chrono::duration<double>(sp.seconds));
        uint64_t n1 = transactions(*medium);
        cpu += process_cpu_seconds() - c0;
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        carried += n1 - n0;
    }
    double rate = carried / elapsed;
    double ceiling = ceiling_per_second(sp);
    state.counters["tx_per_s"] = rate;
    state.counters["ceiling_per_s"] = ceiling;
    state.counters["ratio"] = rate / ceiling;
    state.counters["cpu_per_bus_s"] = cpu / elapsed;   // CPU the whole process spends per second of bus
    state.SetLabel(sp.name);
}

const Speed kSpeeds[] = {
    {"31.25 kbit/s", 3, 200, 4.0},
    {"1 Mbit/s", 1, 125, 1.0},
    {"2.5 Mbit/s", 0, 100, 1.0},
};

void BM_Throughput31k25(benchmark::State& state) { throughput(state, kSpeeds[0]); }
void BM_Throughput1M(benchmark::State& state) { throughput(state, kSpeeds[1]); }
void BM_Throughput2M5(benchmark::State& state) { throughput(state, kSpeeds[2]); }
BENCHMARK(BM_Throughput31k25)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput1M)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput2M5)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
