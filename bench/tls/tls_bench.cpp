// Cost of the per-thread accessors next to a bare thread-specific read: every
// library call goes through several of them, so each must stay a plain lookup.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <stdlib.h>

#include <tarnova/tls.h>

namespace {

void BM_BareGetSpecific(benchmark::State &state)
{
    pthread_key_t key;
    pthread_key_create(&key, nullptr);
    int value = 0;
    pthread_setspecific(key, &value);
    for (auto _ : state)
        benchmark::DoNotOptimize(pthread_getspecific(key));
    pthread_key_delete(key);
}
BENCHMARK(BM_BareGetSpecific);

// A thread with a loaded configuration of 16 variables.
void set_up()
{
    initTLS();
    auto *conf = static_cast<FIP_USERCONF *>(calloc(1, sizeof(FIP_USERCONF)));
    conf->nb_variables = 16;
    conf->variables = static_cast<FIP_USERVAR *>(calloc(16, sizeof(FIP_USERVAR)));
    setTLSFipUserConf(conf);
    setTLSDeviceHandle(3);
}

void BM_GetTLSDeviceHandle(benchmark::State &state)
{
    set_up();
    for (auto _ : state)
        benchmark::DoNotOptimize(getTLSDeviceHandle());
    clearTLSFipCodeAccess();
}
BENCHMARK(BM_GetTLSDeviceHandle);

void BM_GetTLSUVarLength(benchmark::State &state)
{
    set_up();
    uint16_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(getTLSUVarLength(i++ & 15));
    clearTLSFipCodeAccess();
}
BENCHMARK(BM_GetTLSUVarLength);

void BM_InitTLS(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(initTLS());
    clearTLSFipCodeAccess();
}
BENCHMARK(BM_InitTLS);

}  // namespace

BENCHMARK_MAIN();
