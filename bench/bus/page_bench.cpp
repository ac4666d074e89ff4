// The controller model's share of a page request. A station of 700 variables
// is started twice: in fipdrv on the board model, and on a controller model in
// this process. Each round, interleaved: the bare round trip to fipdrv (a board
// request without register access, DCMD_FIP_GET_RGB_LED), one page write
// through the library and fipdrv (FIP_WRITE_PHY), and the same page write's
// register sequence on the model here. Reported as times and ratios:
// page_over_bare = page request / bare round trip, model_share = model / page
// request. Page 1 is the self tests' scratch page; the second case writes back
// a page of variable descriptors unchanged.
#include "bus/library_install.h"
#include "fipmodel/bus.h"
#include "support/driver_process.h"
#include "support/quiet_stdout.h"

#include <tarnova/fip_devctl.h>
#include <tarnova/fipcode.h>
#include <tarnova/tls.h>
#include <tarnova/tn.h>
#include <tarnova/vda.h>

#include <benchmark/benchmark.h>
#include <devctl.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kVariables = 700;

// Station 0 at 2.5 Mbit/s without the arbiter function, with kVariables
// variables of 8 bytes, produced and consumed in turn.
std::string write_conf(const std::string& dir)
{
    std::string path = dir + "/many.xml";
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<StationConfiguration>\n"
           "  <SubscriberName>Station 0</SubscriberName>\n  <SubscriberNumber>0</SubscriberNumber>\n"
           "  <Speed>2</Speed>\n  <TSlot>0</TSlot>\n  <Silence>40</Silence>\n  <TurnAround>20</TurnAround>\n"
           "  <FrameType>WorldFIP</FrameType>\n  <BusArbiter enabled=\"false\"/>\n  <Variables>\n";
    for (int i = 0; i < kVariables; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "0x%04X", 0x2000 + i);
        out << "    <Variable><ID>" << id << "</ID><PDU>0x40</PDU><Length>8</Length><Type>" << i % 2
            << "</Type><Refreshment type=\"0\" period=\"0\"/>"
               "<MessagingService receptionEnabled=\"false\" emissionEnabled=\"false\"/></Variable>\n";
    }
    out << "  </Variables>\n</StationConfiguration>\n";
    return out ? path : std::string();
}

using tarnova_bench::QuietStdout;

struct Setup {
    tarnova_test::DriverProcess driver{{{"FIP_MODEL_DEVICE_TYPE", "1"}, {"FIP_MODEL_SPEED", "2"}}};
    std::shared_ptr<fipmodel::Medium> medium = fipmodel::Medium::create_private();
    fipmodel::Fullfip2 chip{fipmodel::Fullfip2Options{medium, 0, {}}};
    std::string error;
    bool running = false;

    Setup()
    {
        std::string conf = write_conf(driver.root());
        if (conf.empty()) {
            error = "cannot write the configuration";
            return;
        }
        QuietStdout quiet;
        // The model here first: the install uses this thread's context and clears it.
        uint16_t program = 0;
        if (library_install::install(chip, conf, &program) != 0 || ModelRegs{chip}.simple_cmd(0xFF, 0x0600) != 0) {
            error = "the model here did not start";
            return;
        }
        if (!driver.start()) {
            error = "fipdrv did not start";
            return;
        }
        driver.use_here();
        uint32_t status = TN_DEVICE_OPEN(BOARD_PCI, 1);
        if (status == 0)
            status = TN_RUN(TN_FORMAT_XML, conf.c_str());
        if (status != 0) {
            error = "the station did not start in fipdrv";
            return;
        }
        running = true;
    }
    ~Setup()
    {
        QuietStdout quiet;
        if (running)
            TN_STOP();
        TN_DEVICE_CLOSE();
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

void page_write(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    ModelRegs r{s.chip};
    uint16_t page = 1;
    if (state.range(0) == 1)
        page = static_cast<uint16_t>(s.chip.memory_word(0x2001) * 1024u / 64 + 1);   // keys 4 to 7
    std::vector<uint8_t> here(128, 0), there(128, 0);
    if (page != 1 && (r.r_phy(page, here) != 0 || FIP_READ_PHY(page, there.data()) != 0)) {
        state.SkipWithError("cannot read the page");
        return;
    }
    int fd = static_cast<int>(getTLSDeviceHandle());
    FIP_DEVCTL_U8 led{};
    using clock = std::chrono::steady_clock;
    double bare_ns = 0, page_ns = 0, model_ns = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        int info = -1;
        int bare = devctl(fd, static_cast<int>(DCMD_FIP_GET_RGB_LED), &led, sizeof led, &info);
        auto t1 = clock::now();
        uint32_t status = FIP_WRITE_PHY(page, there.data());
        auto t2 = clock::now();
        uint8_t model = r.w_phy(page, here);
        auto t3 = clock::now();
        if (bare != EOK || status != 0 || model != 0) {
            state.SkipWithError("request failed");
            return;
        }
        bare_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        page_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        model_ns += std::chrono::duration<double, std::nano>(t3 - t2).count();
    }
    double n = static_cast<double>(state.iterations());
    state.counters["bare_us"] = bare_ns / n / 1000;
    state.counters["page_us"] = page_ns / n / 1000;
    state.counters["model_us"] = model_ns / n / 1000;
    state.counters["page_over_bare"] = page_ns / bare_ns;
    state.counters["model_share"] = model_ns / page_ns;
    state.SetLabel(page == 1 ? "scratch page" : "variable descriptors");
}
BENCHMARK(page_write)->Name("BM_PageWriteAfterStart700Variables")->Arg(0)->Arg(1)->Iterations(3000);

} // namespace

BENCHMARK_MAIN();
