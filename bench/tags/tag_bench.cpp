// The tag codec, and a tag read from the run-time context as the gateway's
// data sources make it (lookup by id or name, then the decoding; no board).
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>

#include <tarnova/records.h>
#include <tarnova/tls.h>
#include <tarnova/tn_ops.h>

#include "ops/loaded_station.h"

namespace {

// The context points into the object itself, so a copy would keep pointing at the original's conf
// and cache. The benchmarks build it in place and pass only the address of ctx.
struct CodecTag {
    FIP_USERTAG conf{};
    uint8_t cache[16] = {0};
    FIP_TAG_CTX ctx{};
    // The bit range includes both ends: 32 to 63 is 32 bits, the four bytes of a float.
    CodecTag(uint16_t type_id, uint16_t start, uint16_t stop)
    {
        conf.type_id = type_id;
        conf.start_bit = start;
        conf.stop_bit = stop;
        conf.endianness = 0;
        ctx.conf = &conf;
        ctx.value = cache;
    }
};

void BM_EncodeFloat(benchmark::State &state)
{
    CodecTag tag(FIP_TAG_TYPE_FLOAT, 32, 63);
    uint8_t frame[16] = {0};
    float value = 21.5f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(writeTagToFrame(&tag.ctx, &value, frame));
        // Makes the compiler assume the frame is read, so the repeated writes of the same value
        // can't be dropped.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EncodeFloat);

void BM_DecodeFloat(benchmark::State &state)
{
    CodecTag tag(FIP_TAG_TYPE_FLOAT, 32, 63);
    // Bytes 4 to 7 are the ones that bits 32 to 63 cover.
    uint8_t frame[16] = {0, 0, 0, 0, 0x41, 0xAC, 0, 0};
    float value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(readTagFromFrame(&tag.ctx, &value, frame));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_DecodeFloat);

void BM_EncodeAscii12(benchmark::State &state)
{
    CodecTag tag(FIP_TAG_TYPE_ASCII, 0, 95);
    uint8_t frame[16] = {0};
    // Twelve characters without a terminator fill bits 0 to 95 exactly (12 * 8 = 96).
    const char text[12] = {'n', 'o', 't', 'i', 'f', 'i', 'c', 'a', 't', 'i', 'o', 'n'};
    for (auto _ : state) {
        benchmark::DoNotOptimize(writeTagToFrame(&tag.ctx, text, frame));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EncodeAscii12);

// A station of 11 tags on three 16-byte variables; the last tag is read.
class Station : public benchmark::Fixture {
public:
    // The framework calls this before the timed loop and TearDown after it, so installing the
    // station isn't measured.
    void SetUp(const benchmark::State &) override
    {
        initTLS();
        loaded::Station s;
        s.variables = {{0x8426, 16, 11}, {0x8427, 16, 12}, {0x8322, 16, 13}};
        static const char *names[11] = {"TA.1", "TA.2", "TA.3", "TA.4", "TA.5", "TB.1",
                                        "TB.2", "TB.3", "TB.4", "TB.5", "TA.Notification"};
        // Five one-byte tags go on each of the first two variables. For i = 7: "TB.3", id 8,
        // variable 0x8427, bits 16 to 23.
        for (uint16_t i = 0; i < 10; ++i)
            s.tags.push_back({names[i], uint16_t(i + 1), FIP_TAG_TYPE_UINT8, 0, uint16_t(i < 5 ? 0x8426 : 0x8427),
                              uint16_t(8 * (i % 5)), uint16_t(8 * (i % 5) + 7), 0});
        // The tag that both benchmarks read: id 11, 96 bits, alone on the third variable.
        s.tags.push_back({names[10], 11, FIP_TAG_TYPE_ASCII, 0, 0x8322, 0, 95, 0});
        loaded::install(s);
    }
    void TearDown(const benchmark::State &) override { clearTLSFipCodeAccess(); }
};

BENCHMARK_F(Station, ReadTagById)(benchmark::State &state)
{
    // Exactly the tag's 12 bytes, with no room for a terminator; a longer tag needs a larger
    // buffer.
    uint8_t out[12];
    for (auto _ : state)
        benchmark::DoNotOptimize(TN_READ_TAG(11, out));
}

BENCHMARK_F(Station, ReadTagByName)(benchmark::State &state)
{
    // Same tag and buffer size as in ReadTagById, so the two results differ by the way the tag is
    // looked up.
    uint8_t out[12];
    for (auto _ : state)
        benchmark::DoNotOptimize(TN_READ_TAG_BY_NAME("TA.Notification", out));
}

}  // namespace

BENCHMARK_MAIN();
