// The two OPC UA station programs, run as programs on one station of the test
// network against fipdrv over the board model, with an OPC UA client reading
// their tags. The programs listen on their fixed port 16664: the test runs
// them, one after the other, in a network namespace of its own, where nothing
// else has the port.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>
#include <string>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>

#include "opcua/raw_channel.h"
#include "stations/run_program.h"
#include "support/driver_process.h"
#include "support/netns.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kPort = 16664;
const std::string kBin = std::string(TARNOVA_BINARY_DIR) + "/stations/";

// Nothing listens on the gateway's port any more.
bool port_is_free()
{
    return !tarnova_test::accepts_on(AF_INET, kPort) && !tarnova_test::accepts_on(AF_INET6, kPort);
}

UA_Client *new_client()
{
    UA_ClientConfig config;
    memset(&config, 0, sizeof(config));
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
    UA_ClientConfig_setDefault(&config);
    return UA_Client_newWithConfig(&config);
}

std::string display_name(UA_Client *client, UA_NodeId id)
{
    UA_LocalizedText t;
    if (UA_Client_readDisplayNameAttribute(client, id, &t) != UA_STATUSCODE_GOOD)
        return "<missing>";
    std::string out(reinterpret_cast<char *>(t.text.data), t.text.length);
    UA_LocalizedText_clear(&t);
    return out;
}

// A field of /proc/<pid>/status in kB (VmRSS: resident now, VmHWM: the
// most ever resident); -1 when it cannot be read.
long status_kb(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Calls a bus arbiter method of the gateway; answers its status.
UA_StatusCode call_method(UA_Client *client, const char *method)
{
    size_t n = 0;
    UA_Variant *out = nullptr;
    UA_StatusCode status = UA_Client_call(client, UA_NODEID_NUMERIC(1, 10003),
                                          UA_NODEID_STRING(1, const_cast<char *>(method)), 0, nullptr, &n, &out);
    UA_Array_delete(out, n, &UA_TYPES[UA_TYPES_VARIANT]);
    return status;
}

// Connects to the program's gateway, retrying while it starts.
bool connect(UA_Client *client)
{
    std::string url = "opc.tcp://localhost:" + std::to_string(kPort);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (UA_Client_connect(client, url.c_str()) == UA_STATUSCODE_GOOD)
            return true;
        usleep(50000);
    }
    return false;
}

class OpcUaPrograms : public ::testing::Test {
public:
    void SetUp() override
    {
        // The programs, the driver and the test's clients all start in it.
        ASSERT_TRUE(ns_.ok()) << ns_.error();
        ASSERT_TRUE(ns_.enter()) << ns_.error();
        ASSERT_TRUE(port_is_free());
        driver_ = std::make_unique<tarnova_test::DriverProcess>(
            tarnova_test::Env{{"FIP_MODEL_DEVICE_TYPE", "2"}, {"FIP_MODEL_SPEED", "2"}});
        ASSERT_TRUE(driver_->start()) << driver_->output();
        fs::create_directories(driver_->root() + "/home/xml");
        for (const char *name : {"sta0_worldfip_2M5.xml", "sta1_worldfip_2M5.xml"})
            fs::copy_file(std::string(TARNOVA_SOURCE_DIR) + "/conf/" + name,
                          driver_->root() + "/home/xml/" + name);
    }

    std::unique_ptr<tarnova_test::Program> run(const char *program, const char *station,
                                               tarnova_test::Env env = {})
    {
        env.push_back({"FIP_HOST_ROOT", driver_->root()});
        return std::make_unique<tarnova_test::Program>(
            kBin + program, std::vector<std::string>{"2", "1", station, "2"}, env);
    }

    tarnova_test::NetNamespace ns_;
    std::unique_ptr<tarnova_test::DriverProcess> driver_;
};

void blocking_gateway_serves_until_ctrl_c(OpcUaPrograms &t);
void stepped_gateway_runs_the_pump_sections_until_a_key(OpcUaPrograms &t);

TEST_F(OpcUaPrograms, BlockingThenSteppedGateway)
{
    blocking_gateway_serves_until_ctrl_c(*this);
    stepped_gateway_runs_the_pump_sections_until_a_key(*this);
}

void blocking_gateway_serves_until_ctrl_c(OpcUaPrograms &t)
{
    for (const char *station : {"0", "1"}) {
        SCOPED_TRACE(station);
        auto p = t.run("tarnova_opcua_blocking", station);
        ASSERT_TRUE(p->started());
        ASSERT_TRUE(p->wait_for("-> TN_OPCUA_RUN - [Press ctrl-c to quit]\n")) << p->output();

        UA_Client *client = new_client();
        ASSERT_TRUE(connect(client)) << p->output();
        EXPECT_EQ(display_name(client, UA_NODEID_NUMERIC(1, 10000)), "FIP Device");
        EXPECT_EQ(display_name(client, UA_NODEID_NUMERIC(1, 1)),
                  std::string(station) == "0" ? "OUT - ID(0x0001)" : "IN - ID(0x0001)");
        // Every pump tag has its node, the temperatures too.
        EXPECT_EQ(display_name(client, UA_NODEID_NUMERIC(1, 101)), "TA.PumpTemperature");
        EXPECT_EQ(display_name(client, UA_NODEID_NUMERIC(1, 102)), "TA.PumpAmps");
        EXPECT_EQ(display_name(client, UA_NODEID_NUMERIC(1, 106)), "TB.PumpTemperature");
        // Station 0 writes its own pump tags, station 1 the others.
        UA_Byte level = 0;
        EXPECT_EQ(UA_Client_readAccessLevelAttribute(client, UA_NODEID_NUMERIC(1, 102), &level),
                  UA_STATUSCODE_GOOD);
        EXPECT_EQ(level, std::string(station) == "0" ? 3 : 1);
        if (std::string(station) == "0") {
            // A client's tag write goes into the tag's bits of the produced
            // variable (most significant byte first), and reads back.
            UA_Float amps = 12.5f;
            UA_Variant v;
            UA_Variant_setScalar(&v, &amps, &UA_TYPES[UA_TYPES_FLOAT]);
            EXPECT_EQ(UA_Client_writeValueAttribute(client, UA_NODEID_NUMERIC(1, 102), &v), UA_STATUSCODE_GOOD);
            UA_Variant_init(&v);
            ASSERT_EQ(UA_Client_readValueAttribute(client, UA_NODEID_NUMERIC(1, 102), &v), UA_STATUSCODE_GOOD);
            ASSERT_EQ(v.type, &UA_TYPES[UA_TYPES_FLOAT]);
            EXPECT_EQ(*static_cast<UA_Float *>(v.data), 12.5f);
            UA_Variant_clear(&v);
            ASSERT_EQ(UA_Client_readValueAttribute(client, UA_NODEID_NUMERIC(1, 0x8426), &v), UA_STATUSCODE_GOOD);
            ASSERT_EQ(v.type, &UA_TYPES[UA_TYPES_BYTESTRING]);
            const auto *bytes = static_cast<const UA_ByteString *>(v.data);
            ASSERT_GE(bytes->length, 8u);
            // TA.PumpAmps holds bits 32 to 63 of the variable.
            EXPECT_EQ(std::vector<uint8_t>(bytes->data + 4, bytes->data + 8),
                      (std::vector<uint8_t>{0x41, 0x48, 0x00, 0x00}));
            UA_Variant_clear(&v);
        }
        // The bus arbiter methods; both stations hold the arbiter programs
        // (station 1 as the standby arbiter), so every call completes.
        for (const char *method : {"Toggle BA", "Stop BA", "Start BA"})
            EXPECT_EQ(call_method(client, method), UA_STATUSCODE_GOOD) << method;
        UA_Client_disconnect(client);
        UA_Client_delete(client);

        kill(p->pid(), SIGINT);
        tarnova_test::ProgramResult r = p->finish();
        EXPECT_EQ(r.exit_status, 0) << r.output;
        EXPECT_EQ(r.output.find("STATION " + std::string(station) + " - "), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("TN - OPC UA - [toggleBAMethod]: "), std::string::npos) << r.output;
        EXPECT_TRUE(port_is_free());
    }
}

void stepped_gateway_runs_the_pump_sections_until_a_key(OpcUaPrograms &t)
{
    auto p = t.run("tarnova_opcua_nonblocking", "0");
    ASSERT_TRUE(p->started());
    ASSERT_TRUE(p->wait_for("SECTION LOOP - EACH 1 SECOND\n")) << p->output();
    ASSERT_TRUE(p->wait_for("  OUT ID(0x8426) - TA.Volume          : ")) << p->output();

    // The gateway answers between the station's passes: the current the
    // station wrote last is what a client reads.
    UA_Client *client = new_client();
    ASSERT_TRUE(connect(client)) << p->output();
    UA_Variant v;
    UA_Variant_init(&v);
    EXPECT_EQ(UA_Client_readValueAttribute(client, UA_NODEID_NUMERIC(1, 102), &v), UA_STATUSCODE_GOOD);
    ASSERT_EQ(v.type, &UA_TYPES[UA_TYPES_FLOAT]) << (v.type ? v.type->typeName : "no value");
    float amps = *static_cast<UA_Float *>(v.data);
    EXPECT_GE(amps, 0.0f);
    EXPECT_LE(amps, 69.0f);
    UA_Variant_clear(&v);
    UA_Client_disconnect(client);
    UA_Client_delete(client);

    // The first ten-second section sends the notification made from 1.
    ASSERT_TRUE(p->wait_for("  OUT ID(0x8322) - TA.Notification: TANot1\n", std::chrono::seconds(60)))
        << p->output();
    p->type("\n");
    tarnova_test::ProgramResult r = p->finish();
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("SECTION LOOP - EACH 10 SECONDS\n"), std::string::npos);
    EXPECT_NE(r.output.find("  TN_GET_MEDIUM\n"), std::string::npos);
    EXPECT_EQ(r.output.find("STATION 0 - "), std::string::npos) << r.output;
    EXPECT_TRUE(port_is_free());
}

// With the bus arbiter stopped, nothing carries the station's messages away:
// once its emission queue is full, a message write answers
// BadResourceUnavailable, and the same write succeeds again once the arbiter
// runs and the queue empties.
TEST_F(OpcUaPrograms, AFullEmissionQueueAnswersAStatusToRetryOn)
{
    auto p = run("tarnova_opcua_blocking", "0");
    ASSERT_TRUE(p->started());
    ASSERT_TRUE(p->wait_for("-> TN_OPCUA_RUN - [Press ctrl-c to quit]\n")) << p->output();
    UA_Client *client = new_client();
    ASSERT_TRUE(connect(client)) << p->output();
    const UA_NodeId message = UA_NODEID_STRING(1, const_cast<char *>("8426hTo8427h"));
    UA_ByteString text = UA_STRING_STATIC("Hello");
    UA_Variant v;
    UA_Variant_setScalar(&v, &text, &UA_TYPES[UA_TYPES_BYTESTRING]);

    EXPECT_EQ(call_method(client, "Stop BA"), UA_STATUSCODE_GOOD);
    int accepted = 0;
    UA_StatusCode refused = UA_STATUSCODE_GOOD;
    while (accepted < 1000 && (refused = UA_Client_writeValueAttribute(client, message, &v)) == UA_STATUSCODE_GOOD)
        ++accepted;
    EXPECT_GT(accepted, 0);
    EXPECT_EQ(refused, UA_STATUSCODE_BADRESOURCEUNAVAILABLE) << UA_StatusCode_name(refused);

    EXPECT_EQ(call_method(client, "Start BA"), UA_STATUSCODE_GOOD);
    UA_StatusCode retried = refused;
    for (int attempt = 0; attempt < 200 && retried == UA_STATUSCODE_BADRESOURCEUNAVAILABLE; ++attempt) {
        usleep(50000);
        retried = UA_Client_writeValueAttribute(client, message, &v);
    }
    EXPECT_EQ(retried, UA_STATUSCODE_GOOD) << UA_StatusCode_name(retried);
    UA_Client_disconnect(client);
    UA_Client_delete(client);

    kill(p->pid(), SIGINT);
    tarnova_test::ProgramResult r = p->finish();
    EXPECT_EQ(r.exit_status, 0) << r.output;
    size_t line = r.output.find("TN - OPC UA - [writeMsg]: Error 0x60000009 - ");
    ASSERT_NE(line, std::string::npos) << r.output;
    EXPECT_NE(r.output.substr(line, r.output.find('\n', line) - line).find("Sending FIFO is full."), std::string::npos)
        << r.output;
}

// One client opens a channel and sends the chunks of a message that never
// ends: the gateway cuts it off at its message size limit (an error message
// with BadTcpMessageTooLarge, then the connection closes), so the station
// program's memory stays bounded however much such a client sends, and the
// gateway goes on serving the others.
TEST_F(OpcUaPrograms, AnUnfinishedMessageFloodLeavesTheStationBoundedAndServing)
{
    // Built with the address sanitizer, the program keeps what it frees in
    // quarantine (256 MB by default) before reusing it: a small one keeps
    // its memory what the program itself holds. Other builds ignore it.
    const char *asan = getenv("ASAN_OPTIONS");
    auto p = run("tarnova_opcua_blocking", "0",
                 {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=8"}});
    ASSERT_TRUE(p->started());
    ASSERT_TRUE(p->wait_for("-> TN_OPCUA_RUN - [Press ctrl-c to quit]\n")) << p->output();
    const auto served = [&] {
        UA_Client *client = new_client();
        bool ok = connect(client) && display_name(client, UA_NODEID_NUMERIC(1, 102)) == "TA.PumpAmps";
        UA_Client_disconnect(client);
        UA_Client_delete(client);
        return ok;
    };
    ASSERT_TRUE(served()) << p->output();
    const long start_kb = status_kb(p->pid(), "VmRSS");
    ASSERT_GT(start_kb, 0);

    constexpr size_t kFlood = 300u * 1000 * 1000;
    constexpr size_t kChunkHeader = 24;  // message, security and sequence headers
    size_t sent = 0;
    long most_kb = start_kb;
    int cut_off = 0;
    std::vector<std::string> other_ends;
    rawua::Ack ack;
    std::unique_ptr<rawua::RawChannel> unfinished;  // the flood's last connection, still open
    while (sent < kFlood) {
        auto flooding = std::make_unique<rawua::RawChannel>();
        rawua::RawChannel &channel = *flooding;
        ASSERT_TRUE(channel.open(kPort, &ack)) << p->output();
        ASSERT_GT(ack.receive_buffer, kChunkHeader);
        const size_t body = ack.receive_buffer - kChunkHeader;
        for (unsigned n = 1; sent < kFlood; ++n) {
            if (!channel.send_chunk('C', body))
                break;
            sent += body + kChunkHeader;
            if (n % 16 == 0)
                most_kb = std::max(most_kb, status_kb(p->pid(), "VmRSS"));
            if (channel.readable())
                break;
        }
        most_kb = std::max(most_kb, status_kb(p->pid(), "VmRSS"));
        if (sent >= kFlood && !channel.readable()) {
            unfinished = std::move(flooding);  // the flood ends with its last message unfinished
            break;
        }
        rawua::Reply reply = channel.receive(10000);
        if (reply.type == "ERR" && reply.error == UA_STATUSCODE_BADTCPMESSAGETOOLARGE)
            ++cut_off;
        else
            other_ends.push_back(reply.type + " " + UA_StatusCode_name(reply.error));
    }
    // The most the program ever held, the unfinished chunks of each client
    // included.
    most_kb = std::max(most_kb, status_kb(p->pid(), "VmHWM"));
    EXPECT_LT(most_kb - start_kb, 128 * 1000 * 1000 / 1024)
        << "from " << start_kb << " kB to " << most_kb << " kB";
    EXPECT_NE(ack.max_message, 0u);
    EXPECT_NE(ack.max_chunks, 0u);
    EXPECT_GT(cut_off, 0);
    EXPECT_TRUE(other_ends.empty()) << other_ends.front();

    // Alive and serving, also while a client holds an unfinished message.
    EXPECT_EQ(kill(p->pid(), 0), 0);
    EXPECT_TRUE(served()) << p->output();
    unfinished.reset();
    kill(p->pid(), SIGINT);
    tarnova_test::ProgramResult r = p->finish();
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(r.output.find("STATION 0 - "), std::string::npos) << r.output;
}

}  // namespace
