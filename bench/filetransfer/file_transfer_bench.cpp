// File transfer between the two sample stations over the emulated bus, at
// each speed of the sample file-transfer configurations: one fipdrv per
// station on one medium, the tarnova_file_transfer program on each, as an
// operator runs them. One iteration sends one file; its time runs from the
// key that starts the emission to the reception's end line.
//
// Counters:
//   bytes_per_s      file bytes over that time;
//   poll_ceiling     250 bytes per polling pass of the program (a pass is a
//                    2 ms sleep and one event), the pass timed meanwhile by a
//                    bare loop of the same sleeps in this process;
//   over_poll        bytes_per_s / poll_ceiling;
//   over_engine      bytes_per_s / (poll_ceiling / 2): the stop-and-wait engine
//                    sends a chunk on the pass after the one that read its
//                    predecessor's report, two passes per chunk at best;
//   medium_ceiling   250 bytes per message transaction of a full chunk at the
//                    speed (ID_MSG, RP_MSG, RP_ACK, RP_FIN and four
//                    turn-arounds, docs/bus.md), the bus alone.
// The 5 Mbit/s configuration writes the same timing block as 2.5 Mbit/s and
// the model runs it at 2.5 Mbit/s.
#include "stations/run_program.h"
#include "support/driver_process.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kProgram = std::string(TARNOVA_BINARY_DIR) + "/stations/tarnova_file_transfer";
const char kSuccess[] = "Report: Error 0x00000000 - No error detected.\n";
constexpr double kChunk = 250;
constexpr useconds_t kPassMicroseconds = 2000;   // the program's sleep between passes

struct Speed {
    const char *suffix;     // of the configuration file names
    double bit_us;
    double turn_around_unit_us;
    size_t file_bytes;      // a transfer of a few seconds
};

const Speed kSpeeds[] = {
    {"31K25", 32, 128, 8000},
    {"1M", 1, 0.625, 250000},
    {"2M5", 0.4, 0.5, 500000},
    {"5M", 0.4, 0.5, 500000},   // run as 2.5 Mbit/s by the model
};

// The sample configurations' turn-around (in units of the speed).
constexpr double kTurnAround = 20;

double medium_ceiling(const Speed &sp)
{
    // ID_MSG 8 bytes, RP_MSG 6 + 262 (addresses, chunk header, 250 bytes),
    // RP_ACK 6, RP_FIN 6.
    double bytes = 8 + 268 + 6 + 6;
    double turn_around = kTurnAround * sp.turn_around_unit_us + 1.25 * sp.bit_us;
    return kChunk * 1e6 / (bytes * 8 * sp.bit_us + 4 * turn_around);
}

void BM_FileTransfer(benchmark::State &state)
{
    const Speed &sp = kSpeeds[state.range(0)];
    const std::string dir = tarnova_test::make_temp_root();
    if (dir.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string sent = dir + "/data.bin";
    {
        std::ofstream out(sent, std::ios::binary);
        for (size_t i = 0; i < sp.file_bytes; ++i)
            out.put(char((i * 31 + 7) & 0xFF));
    }
    double seconds = 0, passes = 0, pass_seconds = 0;
    for (auto _ : state) {
        std::unique_ptr<tarnova_test::DriverProcess> drivers[2];
        std::unique_ptr<tarnova_test::Program> programs[2];
        const std::string recv = dir + "/recv/";
        fs::remove_all(recv);
        fs::create_directory(recv);
        for (int s = 0; s < 2; ++s) {
            drivers[s] = std::make_unique<tarnova_test::DriverProcess>(tarnova_test::Env{
                {"FIP_MODEL_DEVICE_TYPE", "1"},
                {"FIP_MODEL_SPEED", std::to_string(state.range(0))},
                {"FIP_MODEL_BUS", std::to_string(s) + "@" + dir + "/bus"}});
            if (!drivers[s]->start()) {
                state.SkipWithError("fipdrv did not start");
                return;
            }
            fs::create_directories(drivers[s]->root() + "/home/xml");
            for (const char *station : {"sta0", "sta1"}) {
                std::string name = std::string(station) + "_file_transfer_" + sp.suffix + ".xml";
                fs::copy_file(std::string(TARNOVA_SOURCE_DIR) + "/conf/" + name,
                              drivers[s]->root() + "/home/xml/" + name);
            }
        }
        auto program = [&](int station, const std::string &path) {
            return std::make_unique<tarnova_test::Program>(
                kProgram,
                std::vector<std::string>{"1", "1", std::to_string(station), std::to_string(state.range(0)), path},
                std::vector<std::pair<std::string, std::string>>{{"FIP_HOST_ROOT", drivers[station]->root()}},
                tarnova_test::Program::kTerminal);
        };
        programs[1] = program(1, recv);
        if (!programs[1]->wait_for("step 8 / 8 \n-> VDA_FULLFIP_RESET\n")) {
            fprintf(stderr, "%s\n", programs[1]->output().c_str());
            state.SkipWithError("station 1 did not load");
            return;
        }
        programs[0] = program(0, sent);
        if (!programs[0]->wait_for("Press a key to start file transfer ...\n")) {
            state.SkipWithError("station 0 did not load");
            return;
        }

        // The bare pass, timed while the stations run.
        std::atomic<bool> timing{true};
        long loops = 0;
        std::thread bare([&] {
            auto t0 = Clock::now();
            for (; timing.load(); ++loops)
                usleep(kPassMicroseconds);
            pass_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        });
        auto start = Clock::now();
        programs[0]->type("\n");
        bool received = programs[1]->wait_for(kSuccess, std::chrono::seconds(600));
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        timing = false;
        bare.join();
        passes += double(loops);
        if (!received || fs::file_size(recv + "data.bin") != sp.file_bytes) {
            state.SkipWithError("the file did not arrive whole");
            return;
        }
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        for (auto &p : programs) {
            p->type("\n");
            p->finish();
        }
    }
    double rate = double(sp.file_bytes) * double(state.iterations()) / seconds;
    double poll = kChunk / (pass_seconds / passes);
    state.counters["bytes_per_s"] = rate;
    state.counters["poll_ceiling"] = poll;
    state.counters["over_poll"] = rate / poll;
    state.counters["over_engine"] = rate / (poll / 2);
    state.counters["medium_ceiling"] = medium_ceiling(sp);
    state.SetLabel(sp.suffix);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(BM_FileTransfer)
    ->DenseRange(0, 3)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
