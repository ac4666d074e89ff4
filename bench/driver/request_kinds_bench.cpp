// Each kind of device control request through "/dev/fip" (fipdrv on the board
// model, a station loaded and started) next to a bare round trip of the same
// sizes over the same kind of socket to an echo process. Both are timed in the
// same iterations, interleaved. Counters, medians over the iterations:
//   request_us  the request's round trip
//   bare_us     the bare round trip of the same sizes
//   above_us    request minus bare, per iteration
//   goal_us     the handler's pause (10 us for variable, event and message
//               commands, none for the others) plus 10 us
//   ratio       request_us / bare_us
// CPU placement is the caller's (run it under taskset to pin the processes,
// which inherit the affinity).
#include "support/driver_process.h"
#include "lifecycle/station_support.h"
#include "support/quiet_stdout.h"
#include "support/round_trip.h"

#include <tarnova/fip_devctl.h>
#include <tarnova/fipcode.h>
#include <tarnova/tls.h>
#include <tarnova/tn.h>
#include <tarnova/tn_ops.h>
#include <tarnova/vda.h>

#include <benchmark/benchmark.h>
#include <devctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes on the wire of the host layer: a request record is the 16-byte header
// and, for codes that carry data to the driver, the whole exchange buffer; a
// reply is the 8-byte reply head, the 16-byte devctl reply header and the
// code's fixed reply payload.
constexpr size_t kRequestHeader = 16, kReplyHeader = 8 + 16;

// fipdrv with a station loaded and started on it, shared by the benchmarks.
struct Station {
    tarnova_test::DriverProcess driver{{{"FIP_MODEL_DEVICE_TYPE", "1"}, {"FIP_MODEL_SPEED", "2"}}};
    tarnova_bench::Echo echo;
    int fd = -1;
    uint16_t produced_key = 0, consumed_key = 0;
    bool ready = false;

    Station()
    {
        if (!driver.start())
            return;
        driver.use_here();
        if (!echo.start())   // forked before the open: it holds no copy of the descriptor
            return;
        if (TN_DEVICE_OPEN(BOARD_PCI, 1) != 0)
            return;
        uint32_t status;
        {
            tarnova_bench::QuietStdout quiet;   // the load lines
            status = TN_RUN(TN_FORMAT_XML, lifecycle::sample_conf(0, "2M5").c_str());
        }
        if (status != 0)
            return;
        fd = static_cast<int>(getTLSDeviceHandle());
        for (uint16_t i = 0; i < getTLSNbVariables(); ++i) {
            uint16_t key = 0;
            if (GET_ACCESSKEY(getTLSUVarIdentifier(i), &key) != 0)
                continue;
            uint16_t &slot = getTLSUVarType(i) == 0 ? produced_key : consumed_key;
            if (slot == 0)
                slot = key;
        }
        ready = produced_key != 0 && consumed_key != 0;
    }
    ~Station()
    {
        TN_STOP();
        TN_DEVICE_CLOSE();
    }
};

Station &station()
{
    static Station s;
    return s;
}

struct Kind {
    uint32_t code;
    uint16_t reply_bytes;   // the driver's fixed reply payload
    double pause_us;        // the handler's pause
    // Fills the request bytes (the buffer is zero and FIP_DCMD_BUFFER_SIZE long).
    void (*fill)(uint8_t *buffer, const Station &s);
};

void put16(uint8_t *at, uint16_t v)
{
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

void Run(benchmark::State &state, const Kind &kind)
{
    Station &s = station();
    if (!s.ready) {
        state.SkipWithError("no station on fipdrv");
        return;
    }
    const size_t size = FIP_DCMD_BUFFER_SIZE(kind.code);
    const size_t request_len = kRequestHeader + ((kind.code & 0x80000000u) ? size : 0);
    const size_t reply_len = kReplyHeader + kind.reply_bytes;
    std::vector<double> request_ns, bare_ns, above_ns;
    uint8_t buffer[FIP_DCMD_BUFFER_MAX];
    for (auto _ : state) {
        memset(buffer, 0, size);
        kind.fill(buffer, s);
        int info = 0;
        auto t0 = Clock::now();
        int rc = devctl(s.fd, static_cast<int>(kind.code), buffer, size, &info);
        auto t1 = Clock::now();
        s.echo.round_trip(request_len, reply_len);
        auto t2 = Clock::now();
        if (rc != EOK) {
            state.SkipWithError("devctl failed");
            return;
        }
        double r = std::chrono::duration<double, std::nano>(t1 - t0).count();
        double b = std::chrono::duration<double, std::nano>(t2 - t1).count();
        request_ns.push_back(r);
        bare_ns.push_back(b);
        above_ns.push_back(r - b);
    }
    double request = tarnova_bench::median(request_ns), base = tarnova_bench::median(bare_ns);
    state.counters["request_us"] = request / 1000;
    state.counters["bare_us"] = base / 1000;
    state.counters["above_us"] = tarnova_bench::median(above_ns) / 1000;
    state.counters["goal_us"] = kind.pause_us + 10;
    state.counters["ratio"] = base > 0 ? request / base : 0;
}

const Kind kBoardCommand{DCMD_FIP_GET_RGB_LED, 1, 0, [](uint8_t *, const Station &) {}};
const Kind kPageWrite{DCMD_FIP_W_PHY, 1, 0, [](uint8_t *b, const Station &) { put16(b, 2047); }};
const Kind kPageRead{DCMD_FIP_R_PHY, 129, 0, [](uint8_t *b, const Station &) { put16(b, 2047); }};
const Kind kVariableWrite{DCMD_FIP_W_VAR, 1, 10, [](uint8_t *b, const Station &s) {
                              put16(b, s.produced_key);
                              for (int i = 0; i < 126; ++i)
                                  b[2 + i] = static_cast<uint8_t>(i);
                          }};
const Kind kVariableRead{DCMD_FIP_R_VAR, 131, 10, [](uint8_t *b, const Station &s) { put16(b, s.consumed_key); }};
const Kind kEventRead{DCMD_FIP_R_EVT, 5, 10, [](uint8_t *, const Station &) {}};
const Kind kMessageWrite{DCMD_FIP_W_MSG, 1, 10, [](uint8_t *b, const Station &) {
                             // Channel 0; a frame of six address and six data bytes.
                             const uint8_t frame[] = {0x00, 0x00, 0x00, 0x0C, 0x84, 0x27, 0x00,
                                                      0x84, 0x26, 0x00, 1, 2, 3, 4, 5, 6};
                             memcpy(b + 2, frame, sizeof frame);
                         }};

BENCHMARK_CAPTURE(Run, board_command, kBoardCommand)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Run, page_write, kPageWrite)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Run, page_read, kPageRead)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Run, variable_write, kVariableWrite)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Run, variable_read, kVariableRead)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Run, event_read, kEventRead)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Run, message_write, kMessageWrite)->Iterations(5000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
