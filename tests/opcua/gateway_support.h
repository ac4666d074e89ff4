// Shared pieces of the gateway tests: an in-memory station configuration and
// run-time context for the calling thread, a free TCP port, and an OPC UA
// client that runs on its own thread while the test thread iterates the
// gateway (the callbacks run there, on the thread that holds the context).
#ifndef TARNOVA_TESTS_OPCUA_GATEWAY_SUPPORT_H
#define TARNOVA_TESTS_OPCUA_GATEWAY_SUPPORT_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>

#include <tarnova/fipcontext.h>
#include <tarnova/opcua.h>
#include <tarnova/records.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>

#include "support/netns.h"

namespace gw {

struct Var {
    uint16_t identifier;
    uint16_t length;
    uint8_t type;  // 0 produced, 1 consumed
};

struct Msg {
    uint8_t type;  // 0 received, 1 emitted, bit 7 file transfer
    uint8_t channel;
    uint8_t acknowledgment;
    uint16_t destination_identifier;
    uint8_t destination_segment;
    uint16_t source_identifier;
    uint8_t source_segment;
};

struct Tag {
    std::string name;
    uint16_t tag_id;
    uint16_t type_id;
    uint8_t access_rights;
    uint16_t start_bit;
    uint16_t stop_bit;
    uint16_t identifier = 0x8426;
};

struct Station {
    std::vector<Var> vars;
    std::vector<Msg> msgs;
    std::vector<Tag> tags;
};

// Sets up the calling thread's context block with this configuration and its
// run-time context, the way TN_RUN leaves them.
inline void load_station(const Station &s)
{
    ASSERT_EQ(initTLS(), 0u);
    auto *conf = static_cast<FIP_USERCONF *>(calloc(1, sizeof(FIP_USERCONF)));
    conf->this_station = static_cast<FIP_STATION *>(calloc(1, sizeof(FIP_STATION)));
    conf->arbiter = static_cast<FIP_ARBITER *>(calloc(1, sizeof(FIP_ARBITER)));
    conf->nb_variables = static_cast<uint16_t>(s.vars.size());
    if (!s.vars.empty())
        conf->variables = static_cast<FIP_USERVAR *>(calloc(s.vars.size(), sizeof(FIP_USERVAR)));
    for (size_t i = 0; i < s.vars.size(); ++i) {
        conf->variables[i].identifier = s.vars[i].identifier;
        conf->variables[i].length = s.vars[i].length;
        conf->variables[i].type = s.vars[i].type;
        conf->variables[i].msg_channel = -1;
    }
    conf->nb_messages = static_cast<uint16_t>(s.msgs.size());
    if (!s.msgs.empty())
        conf->messages = static_cast<FIP_USERMSG *>(calloc(s.msgs.size(), sizeof(FIP_USERMSG)));
    for (size_t i = 0; i < s.msgs.size(); ++i) {
        FIP_USERMSG &m = conf->messages[i];
        m.type = s.msgs[i].type;
        m.channel = s.msgs[i].channel;
        m.acknowledgment = s.msgs[i].acknowledgment;
        m.destination_identifier = s.msgs[i].destination_identifier;
        m.destination_segment = s.msgs[i].destination_segment;
        m.source_identifier = s.msgs[i].source_identifier;
        m.source_segment = s.msgs[i].source_segment;
    }
    conf->nb_tags = static_cast<uint16_t>(s.tags.size());
    if (!s.tags.empty())
        conf->tags = static_cast<FIP_USERTAG *>(calloc(s.tags.size(), sizeof(FIP_USERTAG)));
    for (size_t i = 0; i < s.tags.size(); ++i) {
        FIP_USERTAG &t = conf->tags[i];
        snprintf(t.tag_name, sizeof(t.tag_name), "%s", s.tags[i].name.c_str());
        t.tag_id = s.tags[i].tag_id;
        t.type_id = s.tags[i].type_id;
        const char *type_name = fip_tag_type_name(s.tags[i].type_id);
        snprintf(t.type_name, sizeof(t.type_name), "%s", type_name ? type_name : "");
        t.access_rights = s.tags[i].access_rights;
        t.identifier = s.tags[i].identifier;
        t.start_bit = s.tags[i].start_bit;
        t.stop_bit = s.tags[i].stop_bit;
        t.endianness = 1;
    }
    ASSERT_EQ(setTLSFipUserConf(conf), 0u);
    FIP_CONTEXT *context = create_fip_context(conf);
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(setTLSFipContext(context), 0u);
}

// A TCP port that nothing listens on right now, on IPv4 and IPv6.
inline uint16_t free_port()
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = 0;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin6_port);
}

// Starts the gateway on a free port, retrying when another test took the
// port in between; answers the port.
inline uint16_t start_gateway()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        uint16_t port = free_port();
        uint32_t status = TN_OPCUA_RUN_STARTUP(port);
        if (status == 0)
            return port;
        EXPECT_EQ(status, VTL_ERR_TN_SERVER_STARTUP);
    }
    ADD_FAILURE() << "no free port for the gateway";
    return 0;
}

inline UA_Client *new_client()
{
    // The logger goes in first: the default set-up hands it to the client's
    // event loop and security policies.
    UA_ClientConfig config;
    memset(&config, 0, sizeof(config));
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
    UA_ClientConfig_setDefault(&config);
    return UA_Client_newWithConfig(&config);
}

inline std::string url(uint16_t port)
{
    return "opc.tcp://localhost:" + std::to_string(port);
}

// Runs body on a client thread, connected anonymously to the gateway, while
// this thread iterates the gateway until the body has finished.
inline void with_client(uint16_t port, const std::function<void(UA_Client *)> &body)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        UA_Client *client = new_client();
        UA_StatusCode st = UA_Client_connect(client, url(port).c_str());
        EXPECT_EQ(st, UA_STATUSCODE_GOOD) << UA_StatusCode_name(st);
        if (st == UA_STATUSCODE_GOOD)
            body(client);
        UA_Client_disconnect(client);
        UA_Client_delete(client);
        done = true;
    });
    while (!done) {
        uint16_t next = 0;
        EXPECT_EQ(TN_OPCUA_RUN_ITERATE(1, &next), 0u);
    }
    t.join();
}

// Runs body on a client thread while this thread iterates the gateway.
inline void with_thread(const std::function<void()> &body)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        body();
        done = true;
    });
    while (!done) {
        uint16_t next = 0;
        TN_OPCUA_RUN_ITERATE(1, &next);
    }
    t.join();
}

// The server field of the packed context, by value (no reference to a
// misaligned member).
inline void *server_of(const FIP_CONTEXT *context)
{
    void *server = context->opcua_server;
    return server;
}

inline UA_NodeId num(uint32_t id)
{
    return UA_NODEID_NUMERIC(1, id);
}

inline UA_NodeId str(const char *id)
{
    return UA_NODEID_STRING(1, const_cast<char *>(id));
}

// The node's value as the server answers a read of it (the whole data value).
inline UA_DataValue read_value(UA_Client *client, UA_NodeId id, const char *index_range = nullptr)
{
    UA_ReadValueId item;
    UA_ReadValueId_init(&item);
    item.nodeId = id;
    item.attributeId = UA_ATTRIBUTEID_VALUE;
    if (index_range != nullptr)
        item.indexRange = UA_STRING(const_cast<char *>(index_range));
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = &item;
    request.nodesToReadSize = 1;
    request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    UA_ReadResponse response = UA_Client_Service_read(client, request);
    UA_DataValue result;
    UA_DataValue_init(&result);
    if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
        result.hasStatus = true;
        result.status = response.responseHeader.serviceResult;
    } else if (response.resultsSize == 1) {
        UA_DataValue_copy(&response.results[0], &result);
    }
    UA_ReadResponse_clear(&response);
    return result;
}

// Writes the variant to the node's value; answers the operation's status.
inline UA_StatusCode write_value(UA_Client *client, UA_NodeId id, const UA_Variant &value,
                                 const char *index_range = nullptr)
{
    UA_WriteValue item;
    UA_WriteValue_init(&item);
    item.nodeId = id;
    item.attributeId = UA_ATTRIBUTEID_VALUE;
    item.value.value = value;
    item.value.hasValue = true;
    if (index_range != nullptr)
        item.indexRange = UA_STRING(const_cast<char *>(index_range));
    UA_WriteRequest request;
    UA_WriteRequest_init(&request);
    request.nodesToWrite = &item;
    request.nodesToWriteSize = 1;
    UA_WriteResponse response = UA_Client_Service_write(client, request);
    UA_StatusCode result = response.responseHeader.serviceResult;
    if (result == UA_STATUSCODE_GOOD && response.resultsSize == 1)
        result = response.results[0];
    UA_WriteResponse_clear(&response);
    return result;
}

inline UA_StatusCode write_bytes(UA_Client *client, UA_NodeId id, const std::vector<uint8_t> &b)
{
    UA_ByteString bs;
    bs.length = b.size();
    bs.data = b.empty() ? static_cast<UA_Byte *>(UA_EMPTY_ARRAY_SENTINEL)
                        : const_cast<UA_Byte *>(b.data());
    UA_Variant v;
    UA_Variant_setScalar(&v, &bs, &UA_TYPES[UA_TYPES_BYTESTRING]);
    return write_value(client, id, v);
}

inline std::vector<uint8_t> bytes_of(const UA_DataValue &dv)
{
    if (!dv.hasValue || dv.value.type == nullptr ||
        (dv.value.type != &UA_TYPES[UA_TYPES_BYTESTRING] &&
         dv.value.type != &UA_TYPES[UA_TYPES_STRING]))
        return {};
    const auto *bs = static_cast<const UA_ByteString *>(dv.value.data);
    return std::vector<uint8_t>(bs->data, bs->data + bs->length);
}

inline std::string strip_colours(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            size_t j = i + 2;
            while (j < s.size() && s[j] != 'm')
                ++j;
            i = j;
            continue;
        }
        out += s[i];
    }
    return out;
}

// Fixture: a network namespace of the test's own (so that no other test
// takes the port a gateway is started on, or reaches it), a thread context
// for each test, the gateway shut down and the context released at the end.
class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ns_.ok()) << ns_.error();
        ASSERT_TRUE(ns_.enter()) << ns_.error();
    }
    void TearDown() override
    {
        if (getTLSFipContext() != nullptr && getTLSFipContext()->opcua_server != nullptr)
            TN_OPCUA_RUN_SHUTDOWN();
        clearTLSFipCodeAccess();
    }

    tarnova_test::NetNamespace ns_;
};

}  // namespace gw

#endif
