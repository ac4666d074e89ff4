// The gateway seen from an OPC UA client of another make (node-opcua, installed
// under tests/interop by scripts/install-deps.sh): the station programs'
// address space, values that cross the bus from one station's gateway to the
// other's, the bus arbiter methods, a wrong-typed write, and user logins.
//
// Every gateway listens on its fixed port 16664 in a network namespace of the
// test's own (one per station), so that parallel tests never meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "opcua/gateway_support.h"
#include "stations/run_program.h"
#include "support/driver_process.h"
#include "support/netns.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kPort = 16664;
const std::string kInterop = std::string(TARNOVA_SOURCE_DIR) + "/tests/interop";
const std::string kBin = std::string(TARNOVA_BINARY_DIR) + "/stations/";
const std::string kUrl = "opc.tcp://localhost:" + std::to_string(kPort);

struct ClientRun {
    int exit_status = -1;
    std::vector<std::string> results;  // the client's result lines
    std::string output;                // everything it printed
};

// Runs the node-opcua client with one request in the calling thread's
// network namespace; its certificate store lives under `pki`.
ClientRun run_client(const std::string &pki, const std::string &request)
{
    tarnova_test::Program node("/usr/bin/env", {"node", kInterop + "/client.js", pki, request}, {});
    ClientRun run;
    if (!node.started())
        return run;
    tarnova_test::ProgramResult r = node.finish(std::chrono::seconds(120));
    run.exit_status = r.exit_status;
    run.output = r.output;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        for (const char *kind : {"session ", "node ", "write ", "read ", "call "}) {
            if (line.rfind(kind, 0) == 0) {
                run.results.push_back(line);
                break;
            }
        }
    }
    return run;
}

bool has(const ClientRun &run, const std::string &line)
{
    return std::find(run.results.begin(), run.results.end(), line) != run.results.end();
}

// Lines of the client's browse report, as the gateway's address space must
// give them.
std::string folder(unsigned id, const std::string &name, const std::string &parent)
{
    return "node ns=1;i=" + std::to_string(id) + " | Object | 1:" + name + " | en_US:" + name + " | en_US:" + name +
           " | " + parent + " ns=0;i=35 | ns=0;i=61 | EventNotifier=0 WriteMask=0 UserWriteMask=0";
}

std::string method(const std::string &name)
{
    return "node ns=1;s=" + name + " | Method | 1:" + name + " | en_US:" + name + " | en_US:" + name +
           " | ns=1;i=10003 ns=0;i=47 | ns=0;i=0 | WriteMask=0 UserWriteMask=0 Executable=true UserExecutable=true";
}

// A data node: type definition BaseDataVariableType (i=63) and a user access
// level equal to the access level, as the stack answers them.
std::string data(const std::string &id, const std::string &name, unsigned folder_id, int access)
{
    const std::string a = std::to_string(access);
    return "node " + id + " | Variable | 1:" + name + " | en_US:" + name + " | en_US:" + name + " | ns=1;i=" +
           std::to_string(folder_id) + " ns=0;i=35 | ns=0;i=63 | WriteMask=0 UserWriteMask=0 AccessLevel=" + a +
           " UserAccessLevel=" + a;
}

class Interop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(kInterop + "/node_modules/node-opcua-client"))
            << "node-opcua is not installed: run scripts/install-deps.sh";
        pki_ = tarnova_test::make_temp_root();
        ASSERT_FALSE(pki_.empty());
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(pki_, ec);
    }

    std::string pki_;
};

// One station of the test network: its namespace, its driver (on the shared
// bus when one is named) and its program.
struct Station {
    tarnova_test::NetNamespace ns;
    std::unique_ptr<tarnova_test::DriverProcess> driver;
    std::unique_ptr<tarnova_test::Program> program;

    // Starts the program for this station in its namespace, which the
    // calling thread enters and stays in.
    void start(const char *program_name, int station, const std::string &bus)
    {
        ASSERT_TRUE(ns.ok()) << ns.error();
        ASSERT_TRUE(ns.enter()) << ns.error();
        tarnova_test::Env env{{"FIP_MODEL_DEVICE_TYPE", "2"}, {"FIP_MODEL_SPEED", "2"}};
        if (!bus.empty())
            env.push_back({"FIP_MODEL_BUS", std::to_string(station) + "@" + bus});
        driver = std::make_unique<tarnova_test::DriverProcess>(env);
        ASSERT_TRUE(driver->start()) << driver->output();
        fs::create_directories(driver->root() + "/home/xml");
        for (const char *name : {"sta0_worldfip_2M5.xml", "sta1_worldfip_2M5.xml"})
            fs::copy_file(std::string(TARNOVA_SOURCE_DIR) + "/conf/" + name, driver->root() + "/home/xml/" + name);
        program = std::make_unique<tarnova_test::Program>(
            kBin + program_name, std::vector<std::string>{"2", "1", std::to_string(station), "2"},
            tarnova_test::Env{{"FIP_HOST_ROOT", driver->root()}});
        ASSERT_TRUE(program->started());
    }
};

// A folder of the test's own, removed with what it holds.
struct TempFolder {
    std::string path = tarnova_test::make_temp_root();
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Both stations of the test network on one bus, each running
// tarnova_opcua_blocking in its own namespace.
struct BlockingPair {
    TempFolder bus;  // outlives the stations' drivers
    Station st[2];

    void start()
    {
        ASSERT_FALSE(bus.path.empty());
        for (int i = 0; i < 2; ++i) {
            ASSERT_NO_FATAL_FAILURE(st[i].start("tarnova_opcua_blocking", i, bus.path + "/bus"));
            ASSERT_TRUE(st[i].program->wait_for("-> TN_OPCUA_RUN - [Press ctrl-c to quit]\n"))
                << st[i].program->output();
        }
    }
    // Ctrl-C to both programs, which end with status 0; what they printed.
    std::vector<tarnova_test::ProgramResult> stop()
    {
        std::vector<tarnova_test::ProgramResult> ends;
        for (Station &s : st) {
            kill(s.program->pid(), SIGINT);
            ends.push_back(s.program->finish());
            EXPECT_EQ(ends.back().exit_status, 0) << ends.back().output;
        }
        return ends;
    }
};

TEST_F(Interop, BrowsedAddressSpaceIsTheGatewaysTable)
{
    Station s;
    ASSERT_NO_FATAL_FAILURE(s.start("tarnova_opcua_nonblocking", 0, ""));
    ASSERT_TRUE(s.program->wait_for("SECTION LOOP - EACH 1 SECOND\n")) << s.program->output();

    ClientRun run = run_client(pki_, R"({"url": ")" + kUrl + R"(", "steps": [{"op": "browse"}]})");
    ASSERT_EQ(run.exit_status, 0) << run.output;

    const std::string objects = "ns=0;i=85";
    const std::vector<std::string> expected = {
        folder(10000, "FIP Device", objects),
        folder(10001, "Arbiter", "ns=1;i=10000"),
        folder(10002, "Status", "ns=1;i=10001"),
        folder(10003, "Controls", "ns=1;i=10001"),
        folder(10004, "Medium", "ns=1;i=10000"),
        folder(10005, "Status", "ns=1;i=10004"),
        folder(10006, "Controls", "ns=1;i=10004"),
        folder(10007, "Variables", "ns=1;i=10000"),
        folder(10010, "Ouput", "ns=1;i=10007"),
        folder(10011, "Input", "ns=1;i=10007"),
        folder(10008, "Messages", "ns=1;i=10000"),
        folder(10012, "Ouput", "ns=1;i=10008"),
        folder(10013, "Input", "ns=1;i=10008"),
        folder(10009, "Tags", "ns=1;i=10000"),
        folder(10014, "Ouput", "ns=1;i=10009"),
        folder(10015, "Input", "ns=1;i=10009"),
        method("Start BA"),
        method("Stop BA"),
        method("Toggle BA"),
        // Station 0 produces 0x0001, 0x8426 and 0x8322 and consumes 0x8427.
        data("ns=1;i=1", "OUT - ID(0x0001)", 10010, 3),
        data("ns=1;i=33830", "OUT - ID(0x8426)", 10010, 3),
        data("ns=1;i=33570", "OUT - ID(0x8322)", 10010, 3),
        data("ns=1;i=33831", "IN - ID(0x8427)", 10011, 1),
        data("ns=1;s=8426hTo8427h", "OUT - ID(0x8426) to ID(0x8427)", 10012, 2),
        data("ns=1;s=8426hFrom8427h", "IN - ID(0x8426) from ID(0x8427)", 10013, 1),
        data("ns=1;i=101", "TA.PumpTemperature", 10014, 3),
        data("ns=1;i=102", "TA.PumpAmps", 10014, 3),
        data("ns=1;i=103", "TA.PumpPressure", 10014, 3),
        data("ns=1;i=104", "TA.PumpAlarm", 10014, 3),
        data("ns=1;i=105", "TA.Volume", 10014, 3),
        data("ns=1;i=111", "TA.Notification", 10014, 3),
        data("ns=1;i=106", "TB.PumpTemperature", 10015, 1),
        data("ns=1;i=107", "TB.PumpAmps", 10015, 1),
        data("ns=1;i=108", "TB.PumpPressure", 10015, 1),
        data("ns=1;i=109", "TB.PumpAlarm", 10015, 1),
        data("ns=1;i=110", "TB.Volume", 10015, 1),
    };
    std::set<std::string> want(expected.begin(), expected.end());
    std::set<std::string> got;
    for (const std::string &line : run.results)
        if (line.rfind("node ", 0) == 0)
            got.insert(line);
    for (const std::string &line : want)
        EXPECT_TRUE(got.count(line)) << "missing: " << line;
    for (const std::string &line : got)
        EXPECT_TRUE(want.count(line)) << "not in the table: " << line;
    EXPECT_EQ(run.results.front(), "session Good");

    s.program->type("\n");
    tarnova_test::ProgramResult r = s.program->finish();
    EXPECT_EQ(r.exit_status, 0) << r.output;
}

TEST_F(Interop, ValuesCrossTheBusBetweenTheTwoGateways)
{
    BlockingPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.start());
    Station (&st)[2] = pair.st;
    const std::string bytes = "00112233445566778899aabbccddeeff";  // the 16 bytes of 0x8322

    // Station 0's gateway: a tag and a variable that station 0 produces; two
    // writes of the wrong type.
    ASSERT_TRUE(st[0].ns.enter());
    ClientRun a = run_client(pki_, R"({"url": ")" + kUrl + R"(", "steps": [
        {"op": "write", "node": "ns=1;i=101", "type": "Float", "value": 42.5},
        {"op": "write", "node": "ns=1;i=33570", "type": "ByteString", "hex": ")" + bytes + R"("},
        {"op": "write", "node": "ns=1;i=101", "type": "Int32", "value": 3},
        {"op": "write", "node": "ns=1;i=33570", "type": "String", "value": "text"},
        {"op": "read", "node": "ns=1;i=101"}]})");
    ASSERT_EQ(a.exit_status, 0) << a.output;
    EXPECT_TRUE(has(a, "write ns=1;i=101 Good")) << a.output;
    EXPECT_TRUE(has(a, "write ns=1;i=33570 Good")) << a.output;
    EXPECT_TRUE(has(a, "write ns=1;i=101 BadTypeMismatch")) << a.output;
    EXPECT_TRUE(has(a, "write ns=1;i=33570 BadTypeMismatch")) << a.output;
    // The refused write changed nothing.
    EXPECT_TRUE(has(a, "read ns=1;i=101 Good Float 42.5")) << a.output;

    // Station 1's gateway reads both from its board; as the standby arbiter
    // it holds the programs too, so its toggle switches them.
    ASSERT_TRUE(st[1].ns.enter());
    ClientRun b = run_client(pki_, R"({"url": ")" + kUrl + R"(", "steps": [
        {"op": "read", "node": "ns=1;i=101", "expect": "Float 42.5", "within": 15000},
        {"op": "read", "node": "ns=1;i=33570", "expect": "ByteString )" + bytes + R"(", "within": 15000},
        {"op": "call", "object": "ns=1;i=10003", "method": "ns=1;s=Toggle BA"}]})");
    ASSERT_EQ(b.exit_status, 0) << b.output;
    EXPECT_TRUE(has(b, "read ns=1;i=101 Good Float 42.5")) << b.output;
    EXPECT_TRUE(has(b, "read ns=1;i=33570 Good ByteString " + bytes)) << b.output;
    EXPECT_TRUE(has(b, "call ns=1;s=Toggle BA Good")) << b.output;

    // The three methods at the station with the arbiter; an Ascii tag reads
    // back at its full width of 12 bytes, zero-padded.
    ASSERT_TRUE(st[0].ns.enter());
    ClientRun m = run_client(pki_, R"({"url": ")" + kUrl + R"(", "steps": [
        {"op": "call", "object": "ns=1;i=10003", "method": "ns=1;s=Toggle BA"},
        {"op": "call", "object": "ns=1;i=10003", "method": "ns=1;s=Stop BA"},
        {"op": "call", "object": "ns=1;i=10003", "method": "ns=1;s=Start BA"},
        {"op": "write", "node": "ns=1;i=111", "type": "String", "value": "TANot1"},
        {"op": "read", "node": "ns=1;i=111"}]})");
    ASSERT_EQ(m.exit_status, 0) << m.output;
    for (const char *name : {"Toggle BA", "Stop BA", "Start BA"})
        EXPECT_TRUE(has(m, std::string("call ns=1;s=") + name + " Good")) << m.output;
    EXPECT_TRUE(has(m, "write ns=1;i=111 Good")) << m.output;
    EXPECT_TRUE(has(m, "read ns=1;i=111 Good String 54414e6f7431000000000000")) << m.output;

    std::vector<tarnova_test::ProgramResult> ends = pair.stop();
    for (size_t i = 0; i < ends.size(); ++i)
        EXPECT_EQ(ends[i].output.find("STATION " + std::to_string(i) + " - "), std::string::npos) << ends[i].output;
}

// A station whose driver is gone still answers what its gateway last had:
// reads of a consumed variable and of a tag read from the board give their
// last values, marked Uncertain; writes and methods need the board and fail.
TEST_F(Interop, AfterTheDriverDiesReadsAnswerTheLastValueAsUncertain)
{
    BlockingPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.start());
    Station (&st)[2] = pair.st;
    // TA.PumpAmps holds bits 32 to 63 of 0x8426, which station 0 produces and
    // station 1 consumes (16 bytes).
    const std::string variable = "ByteString 00000000414800000000000000000000";
    ASSERT_TRUE(st[0].ns.enter());
    ClientRun a = run_client(pki_, R"({"url": ")" + kUrl + R"(", "steps": [
        {"op": "write", "node": "ns=1;i=102", "type": "Float", "value": 12.5}]})");
    ASSERT_EQ(a.exit_status, 0) << a.output;
    ASSERT_TRUE(has(a, "write ns=1;i=102 Good")) << a.output;

    ASSERT_TRUE(st[1].ns.enter());
    const std::string reads = R"({"op": "read", "node": "ns=1;i=33830", "expect": ")" + variable +
                              R"(", "within": 15000}, {"op": "read", "node": "ns=1;i=102"})";
    ClientRun live = run_client(pki_, R"({"url": ")" + kUrl + R"(", "steps": [)" + reads + "]}");
    ASSERT_EQ(live.exit_status, 0) << live.output;
    ASSERT_TRUE(has(live, "read ns=1;i=33830 Good " + variable)) << live.output;
    ASSERT_TRUE(has(live, "read ns=1;i=102 Good Float 12.5")) << live.output;

    st[1].driver->kill_hard();
    ClientRun dead = run_client(pki_, R"({"url": ")" + kUrl + R"(", "steps": [)" + reads + R"(,
        {"op": "write", "node": "ns=1;i=33831", "type": "ByteString", "hex": "0102"},
        {"op": "write", "node": "ns=1;i=106", "type": "Float", "value": 1.5},
        {"op": "call", "object": "ns=1;i=10003", "method": "ns=1;s=Toggle BA"},
        {"op": "call", "object": "ns=1;i=10003", "method": "ns=1;s=Stop BA"},
        {"op": "call", "object": "ns=1;i=10003", "method": "ns=1;s=Start BA"}]})");
    ASSERT_EQ(dead.exit_status, 0) << dead.output;
    EXPECT_TRUE(has(dead, "read ns=1;i=33830 UncertainLastUsableValue " + variable)) << dead.output;
    EXPECT_TRUE(has(dead, "read ns=1;i=102 UncertainLastUsableValue Float 12.5")) << dead.output;
    EXPECT_TRUE(has(dead, "write ns=1;i=33831 BadDeviceFailure")) << dead.output;
    EXPECT_TRUE(has(dead, "write ns=1;i=106 BadDeviceFailure")) << dead.output;
    for (const char *name : {"Toggle BA", "Stop BA", "Start BA"})
        EXPECT_TRUE(has(dead, std::string("call ns=1;s=") + name + " BadDeviceFailure")) << dead.output;

    pair.stop();
}

TEST_F(Interop, OnlyTheConfiguredPasswordOpensAUserSession)
{
    tarnova_test::NetNamespace ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    ASSERT_TRUE(ns.enter()) << ns.error();
    // The gateway of an in-memory station in this process, iterated on this
    // thread while the client runs.
    gw::load_station({{{0x8426, 8, 0}}, {}, {}});
    const char *names[] = {"operator", "viewer"};
    const char *passwords[] = {"pump-Secret-42", ""};
    ASSERT_EQ(TN_OPCUA_SET_LOGINS(2, names, passwords), 0u);
    ASSERT_EQ(TN_OPCUA_RUN_STARTUP(kPort), 0u);

    struct Case {
        const char *what;
        std::string identity;  // the request's login fields
        bool accepted;
    };
    const Case cases[] = {
        {"wrong password", R"("user": "operator", "password": "pump-secret-42",)", false},
        {"unknown user", R"("user": "nobody", "password": "pump-Secret-42",)", false},
        {"right password", R"("user": "operator", "password": "pump-Secret-42",)", true},
        {"empty password", R"("user": "viewer", "password": "",)", true},
        {"a password for an empty one", R"("user": "viewer", "password": "pump-Secret-42",)", false},
        {"anonymous", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClientRun run;
        std::atomic<bool> done{false};
        std::thread t([&] {
            run = run_client(pki_, "{" + c.identity + R"( "url": ")" + kUrl +
                                       R"(", "steps": [{"op": "read", "node": "ns=1;i=33830"}]})");
            done = true;
        });
        while (!done) {
            uint16_t next = 0;
            TN_OPCUA_RUN_ITERATE(1, &next);
        }
        t.join();
        ASSERT_EQ(run.exit_status, 0) << run.output;
        ASSERT_FALSE(run.results.empty()) << run.output;
        EXPECT_EQ(run.results[0] == "session Good", c.accepted) << run.output;
        EXPECT_EQ(has(run, "read ns=1;i=33830 Good ByteString 0000000000000000"), c.accepted) << run.output;
    }
    EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), 0u);
    EXPECT_EQ(TN_OPCUA_SET_LOGINS(0, nullptr, nullptr), 0u);
    clearTLSFipCodeAccess();
}

}  // namespace
