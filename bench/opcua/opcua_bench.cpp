// The gateway's stepped pass: what one TN_OPCUA_RUN_ITERATE without waiting
// costs the application's loop when no client is talking, for a station of a
// few dozen nodes; and a whole start-up with its address space.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include <tarnova/fipcontext.h>
#include <tarnova/opcua.h>
#include <tarnova/tls.h>

namespace {

// A station of 16 variables, 8 messages and 24 tags, held in memory.
bool load_station()
{
    if (initTLS() != 0)
        return false;
    // The records are zeroed, so each field not set below stays 0, throughout the station and
    // arbiter records as well.
    auto *conf = static_cast<FIP_USERCONF *>(calloc(1, sizeof(FIP_USERCONF)));
    conf->this_station = static_cast<FIP_STATION *>(calloc(1, sizeof(FIP_STATION)));
    conf->arbiter = static_cast<FIP_ARBITER *>(calloc(1, sizeof(FIP_ARBITER)));
    conf->nb_variables = 16;
    conf->variables = static_cast<FIP_USERVAR *>(calloc(16, sizeof(FIP_USERVAR)));
    for (uint16_t i = 0; i < 16; ++i) {
        // Identifiers run from 0x8400 to 0x840F; the tags below refer to the first of them.
        conf->variables[i].identifier = static_cast<uint16_t>(0x8400 + i);
        conf->variables[i].length = 16;
        conf->variables[i].type = static_cast<uint8_t>(i % 2);
    }
    conf->nb_messages = 8;
    conf->messages = static_cast<FIP_USERMSG *>(calloc(8, sizeof(FIP_USERMSG)));
    for (uint16_t i = 0; i < 8; ++i) {
        conf->messages[i].type = static_cast<uint8_t>(i % 2);
        conf->messages[i].destination_identifier = static_cast<uint16_t>(0x100 + i);
        conf->messages[i].source_identifier = static_cast<uint16_t>(0x200 + i);
    }
    conf->nb_tags = 24;
    conf->tags = static_cast<FIP_USERTAG *>(calloc(24, sizeof(FIP_USERTAG)));
    // All 24 tags read the same 16 bits (0 to 15, both ends included) of variable 0x8400, the
    // width of a UINT16. Names count from 0 and ids from 1: i = 23 gives "T.23" with id 24.
    for (uint16_t i = 0; i < 24; ++i) {
        FIP_USERTAG &t = conf->tags[i];
        snprintf(t.tag_name, sizeof(t.tag_name), "T.%u", i);
        t.tag_id = static_cast<uint16_t>(i + 1);
        t.type_id = FIP_TAG_TYPE_UINT16;
        t.access_rights = static_cast<uint8_t>(i % 2);
        t.identifier = 0x8400;
        t.start_bit = 0;
        t.stop_bit = 15;
    }
    // The context is built from the configuration, so it comes second; a failure of either step
    // makes the load fail.
    if (setTLSFipUserConf(conf) != 0)
        return false;
    FIP_CONTEXT *context = create_fip_context(conf);
    return context != nullptr && setTLSFipContext(context) == 0;
}

void BM_IdleSteppedPass(benchmark::State &state)
{
    // The short circuit keeps the gateway from starting without a station. Start-up and shutdown
    // stay outside the loop, so only the passes are timed.
    if (!load_station() || TN_OPCUA_RUN_STARTUP(0) != 0) {
        state.SkipWithError("no gateway");
        return;
    }
    uint16_t next = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(TN_OPCUA_RUN_ITERATE(0, &next));
    // Teardown runs in reverse order of set-up: the gateway stops before the thread's station data
    // is cleared.
    TN_OPCUA_RUN_SHUTDOWN();
    clearTLSFipCodeAccess();
}
BENCHMARK(BM_IdleSteppedPass);

void BM_StartupWithAddressSpace(benchmark::State &state)
{
    if (!load_station()) {
        state.SkipWithError("no station");
        return;
    }
    // The station is loaded once and shared by the iterations. Each start-up is followed by a
    // shutdown with the timer paused, so the next one starts from a stopped gateway and only
    // start-up is measured.
    for (auto _ : state) {
        // Port 0: the system picks a free one.
        if (TN_OPCUA_RUN_STARTUP(0) != 0) {
            state.SkipWithError("start-up failed");
            // Leaving by break instead of return still reaches the cleanup after the loop.
            break;
        }
        state.PauseTiming();
        TN_OPCUA_RUN_SHUTDOWN();
        state.ResumeTiming();
    }
    clearTLSFipCodeAccess();
}
BENCHMARK(BM_StartupWithAddressSpace)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
