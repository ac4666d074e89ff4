// An Ascii tag across the bus: two stations on one emulated bus (one fipdrv
// each), each run by a process of its own with its OPC UA gateway on a free
// port. Station 0 produces variable 0x8426, which holds the 8-byte Ascii tag
// TA.Label; station 1 consumes it and reads the tag from the bus. A client
// writes the text at station 0 and reads it at station 1.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>

#include <tarnova/opcua.h>
#include <tarnova/tn.h>
#include <tarnova/tn_ops.h>
#include <tarnova/vda.h>

#include "support/driver_process.h"
#include "support/station_process.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kLabelTag = 120;
constexpr uint16_t kVariable = 0x8426;

// The sample configuration of the station with TA.Label added: bits 64 to 127
// of 0x8426, written at station 0 (access rights 0), read from the bus at
// station 1 (access rights 1).
std::string configuration(int station, const std::string &folder)
{
    std::ifstream in(std::string(TARNOVA_SOURCE_DIR) + "/conf/sta" + std::to_string(station) + "_worldfip_2M5.xml");
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string tag = std::string("    <Tag>\n      <TagName>TA.Label</TagName>\n      <TagId>") +
                            std::to_string(kLabelTag) +
                            "</TagId>\n      <TypeName>Ascii</TypeName>\n      <AccessRights>" +
                            (station == 0 ? "0" : "1") +
                            "</AccessRights>\n      <Description>Label of the pump</Description>\n"
                            "      <Identifier>0x8426</Identifier>\n      <StartBit>64</StartBit>\n"
                            "      <StopBit>127</StopBit>\n      <Endianness>1</Endianness>\n    </Tag>\n";
    size_t at = xml.find("  </Tags>");
    if (at == std::string::npos)
        return "";
    xml.insert(at, tag);
    std::string path = folder + "/sta" + std::to_string(station) + ".xml";
    std::ofstream(path) << xml;
    return path;
}

// A TCP port that nothing listens on now.
uint16_t free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    close(s);
    return port;
}

// A station process: opens the board, runs the configuration and bus
// arbiter program 1 and starts its gateway on the port, serves until the
// parent lets it go, then stops everything.
std::unique_ptr<tarnova_test::StationProcess> station_process(const std::string &root, const std::string &conf,
                                                              uint16_t port, const std::string &log)
{
    tarnova_test::StationProcess::Steps steps;
    steps.start = [conf, port] {
        uint32_t status = TN_DEVICE_OPEN(BOARD_PCI, 1);
        if (status == 0)
            status = TN_RUN(TN_FORMAT_XML, conf.c_str());
        if (status == 0)
            status = TN_RUN_BA(1);
        return status == 0 ? TN_OPCUA_RUN_STARTUP(port) : status;
    };
    steps.serve = [] { TN_OPCUA_RUN_ITERATE(1, nullptr); };
    steps.stop = [] { return TN_OPCUA_RUN_SHUTDOWN() | TN_STOP_BA() | TN_STOP() | TN_DEVICE_CLOSE(); };
    return std::make_unique<tarnova_test::StationProcess>(root, steps, log);
}

struct Client {
    explicit Client(uint16_t port)
    {
        UA_ClientConfig config;
        memset(&config, 0, sizeof(config));
        config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
        UA_ClientConfig_setDefault(&config);
        client = UA_Client_newWithConfig(&config);
        std::string url = "opc.tcp://localhost:" + std::to_string(port);
        for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
            connected = UA_Client_connect(client, url.c_str()) == UA_STATUSCODE_GOOD;
            if (!connected)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Client()
    {
        UA_Client_disconnect(client);
        UA_Client_delete(client);
    }

    UA_StatusCode write(UA_UInt32 node, const std::string &bytes, int type)
    {
        UA_String text;
        text.length = bytes.size();
        text.data = reinterpret_cast<UA_Byte *>(const_cast<char *>(bytes.data()));
        UA_Variant v;
        UA_Variant_setScalar(&v, &text, &UA_TYPES[type]);
        return UA_Client_writeValueAttribute(client, UA_NODEID_NUMERIC(1, node), &v);
    }

    // The tag's text as a String, or what went wrong.
    std::string read_text(UA_UInt32 node)
    {
        UA_Variant v;
        UA_Variant_init(&v);
        UA_StatusCode status = UA_Client_readValueAttribute(client, UA_NODEID_NUMERIC(1, node), &v);
        std::string out;
        if (status != UA_STATUSCODE_GOOD)
            out = std::string("<") + UA_StatusCode_name(status) + ">";
        else if (v.type != &UA_TYPES[UA_TYPES_STRING] || !UA_Variant_isScalar(&v))
            out = "<not a String>";
        else
            out.assign(reinterpret_cast<const char *>(static_cast<UA_String *>(v.data)->data),
                       static_cast<UA_String *>(v.data)->length);
        UA_Variant_clear(&v);
        return out;
    }

    UA_Client *client = nullptr;
    bool connected = false;
};

std::string escaped(const std::string &bytes)
{
    std::string out;
    char hex[5];
    for (unsigned char c : bytes) {
        snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
        out += hex;
    }
    return out;
}

// Reads the tag at the reading station until it answers `expected` (the
// variable crosses the bus on the arbiter's next scan) or 20 s passed.
std::string read_until(Client &reader, const std::string &expected)
{
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        got = reader.read_text(kLabelTag);
        if (got == expected)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TwoStationText, AsciiTagTextsAreWholeUtf8AtTheOtherStation)
{
    const std::string dir = tarnova_test::make_temp_root();
    ASSERT_FALSE(dir.empty());
    std::unique_ptr<tarnova_test::DriverProcess> drivers[2];
    for (int s = 0; s < 2; ++s) {
        drivers[s] = tarnova_test::bus_station_driver(s, dir);
        ASSERT_TRUE(drivers[s]->start()) << drivers[s]->output();
    }
    const uint16_t ports[2] = {free_port(), free_port()};
    ASSERT_NE(ports[0], 0);
    ASSERT_NE(ports[1], 0);
    ASSERT_NE(ports[0], ports[1]);
    {
        std::unique_ptr<tarnova_test::StationProcess> stations[2];
        for (int s = 0; s < 2; ++s) {
            std::string conf = configuration(s, dir);
            ASSERT_FALSE(conf.empty());
            std::string log = dir + "/station" + std::to_string(s) + ".log";
            stations[s] = station_process(drivers[s]->root(), conf, ports[s], log);
            ASSERT_EQ(stations[s]->run_status(), 0u) << read_file(log);
        }
        {
            Client writer(ports[0]);
            Client reader(ports[1]);
            ASSERT_TRUE(writer.connected);
            ASSERT_TRUE(reader.connected);

            // 7 ASCII bytes and a two-byte character: 9 bytes for 8. The tag takes
            // the 7 bytes and a zero, never the character's first byte alone.
            ASSERT_EQ(writer.write(kLabelTag, "abcdefg\xC3\xA9", UA_TYPES_STRING), UA_STATUSCODE_GOOD);
            const std::string cut("abcdefg\0", 8);
            EXPECT_EQ(escaped(read_until(reader, cut)), escaped(cut));

            // A peer that puts bytes on the bus that are no UTF-8 (here through
            // the variable's own node, bytes 8 to 15 holding the tag): the read
            // answers the valid start and zeros.
            std::string value(16, '\0');
            value.replace(8, 8, "ab\xE9xyz\xFF\xFE");
            ASSERT_EQ(writer.write(kVariable, value, UA_TYPES_BYTESTRING), UA_STATUSCODE_GOOD);
            const std::string valid("ab\0\0\0\0\0\0", 8);
            EXPECT_EQ(escaped(read_until(reader, valid)), escaped(valid));

            // A text that fits arrives as it was written.
            ASSERT_EQ(writer.write(kLabelTag, "pump\xE2\x82\xAC!", UA_TYPES_STRING), UA_STATUSCODE_GOOD);
            const std::string whole("pump\xE2\x82\xAC!", 8);
            EXPECT_EQ(escaped(read_until(reader, whole)), escaped(whole));
        }

        for (int s = 1; s >= 0; --s)
            EXPECT_EQ(stations[s]->finish(), 0) << read_file(dir + "/station" + std::to_string(s) + ".log");
    }
    for (int s = 0; s < 2; ++s) {
        EXPECT_TRUE(drivers[s]->running()) << drivers[s]->output();
        drivers[s].reset();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
