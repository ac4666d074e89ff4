// The gateway's message limits: the largest address space a configuration
// can give (985 variables, as many messages and tags as the configuration's
// counts hold) takes a browse, a read and a write of every node at once, each
// in one request (the writes with time stamps), and a client past a limit is
// cut off.
#include "gateway_support.h"
#include "ops_stub.h"
#include "raw_channel.h"

using namespace gw;

namespace {

constexpr size_t kVariables = 985;
constexpr size_t kMessages = 65535;
constexpr uint32_t kVariableBase = 20000;  // clear of the folders' ids
constexpr size_t kVariableBytes = 126;
constexpr size_t kMessageBytes = 256;
constexpr size_t kTagBytes = 126;         // the widest Ascii or Hexa tag

// Every numeric id of namespace 1 that the folders and the variables leave
// is a tag: half of them written, half read, Ascii and Hexa of the widest.
// Ids start at 1: the stack gives a node added with the numeric id 0 an id
// of its own choosing.
Station largest_station()
{
    Station s;
    for (size_t i = 0; i < kVariables; ++i)
        s.vars.push_back({static_cast<uint16_t>(kVariableBase + i), kVariableBytes, static_cast<uint8_t>(i % 2)});
    for (size_t i = 0; i < kMessages; ++i) {
        uint16_t a = static_cast<uint16_t>(0x8000 + i / 256);
        uint16_t b = static_cast<uint16_t>(i % 256);
        s.msgs.push_back({static_cast<uint8_t>(i % 2), 0, 0, a, 0, b, 0});
    }
    for (uint32_t id = 1; id <= 0xFFFF; ++id) {
        if ((id >= 10000 && id <= 10015) || (id >= kVariableBase && id < kVariableBase + kVariables))
            continue;
        s.tags.push_back({"T" + std::to_string(id), static_cast<uint16_t>(id),
                          static_cast<uint16_t>(id / 2 % 2 ? FIP_TAG_TYPE_ASCII : FIP_TAG_TYPE_HEXA),
                          static_cast<uint8_t>(id % 2), 0, 8 * kTagBytes - 1, kVariableBase});
    }
    return s;
}

// The ids of every data node of the station, and the value a write of each
// takes at its full size.
struct Node {
    UA_NodeId id;
    const UA_DataType *type;
    size_t bytes;
};

std::vector<Node> data_nodes(const Station &s, std::vector<std::string> &names)
{
    std::vector<Node> nodes;
    for (const Var &v : s.vars)
        nodes.push_back({num(v.identifier), &UA_TYPES[UA_TYPES_BYTESTRING], kVariableBytes});
    names.reserve(s.msgs.size());  // the string ids point into the names
    for (const Msg &m : s.msgs) {
        char id[32];
        if (m.type == 0)
            snprintf(id, sizeof(id), "%04xhFrom%04xh", m.destination_identifier, m.source_identifier);
        else
            snprintf(id, sizeof(id), "%04xhTo%04xh", m.source_identifier, m.destination_identifier);
        names.push_back(id);
        nodes.push_back({str(names.back().c_str()), &UA_TYPES[UA_TYPES_BYTESTRING], kMessageBytes});
    }
    for (const Tag &t : s.tags) {
        const UA_DataType *type = &UA_TYPES[t.type_id == FIP_TAG_TYPE_ASCII ? UA_TYPES_STRING : UA_TYPES_BYTESTRING];
        nodes.push_back({num(t.tag_id), type, kTagBytes});
    }
    return nodes;
}

class MessageSizeTest : public GatewayTest {};

TEST_F(MessageSizeTest, EveryNodeAtOnceFitsInOneRequest)
{
    const Station station = largest_station();
    std::vector<std::string> names;
    const std::vector<Node> nodes = data_nodes(station, names);
    stub_ops() = StubOps{};
    load_station(station);
    uint16_t port = start_gateway();
    ASSERT_NE(port, 0);

    // The hello's answer: limits, not 0 (unlimited).
    rawua::Ack ack;
    with_thread([&] {
        rawua::RawChannel channel;
        EXPECT_TRUE(channel.open(port, &ack));
    });
    EXPECT_NE(ack.max_message, 0u);
    EXPECT_NE(ack.max_chunks, 0u);

    std::vector<uint8_t> payload(kMessageBytes, 0x5A);
    std::vector<UA_ByteString> values(nodes.size());
    std::vector<UA_WriteValue> writes(nodes.size());
    std::vector<UA_ReadValueId> reads(nodes.size());
    std::vector<UA_BrowseDescription> browses(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        values[i] = {nodes[i].bytes, payload.data()};
        UA_WriteValue_init(&writes[i]);
        writes[i].nodeId = nodes[i].id;
        writes[i].attributeId = UA_ATTRIBUTEID_VALUE;
        UA_Variant_setScalar(&writes[i].value.value, &values[i], nodes[i].type);
        writes[i].value.hasValue = true;
        writes[i].value.sourceTimestamp = UA_DateTime_now();
        writes[i].value.hasSourceTimestamp = true;
        UA_ReadValueId_init(&reads[i]);
        reads[i].nodeId = nodes[i].id;
        reads[i].attributeId = UA_ATTRIBUTEID_VALUE;
        UA_BrowseDescription_init(&browses[i]);
        browses[i].nodeId = nodes[i].id;
        browses[i].browseDirection = UA_BROWSEDIRECTION_BOTH;
        browses[i].referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_REFERENCES);
        browses[i].includeSubtypes = true;
        browses[i].resultMask = UA_BROWSERESULTMASK_ALL;
    }
    UA_WriteRequest write;
    UA_WriteRequest_init(&write);
    write.nodesToWrite = writes.data();
    write.nodesToWriteSize = writes.size();
    UA_ReadRequest read;
    UA_ReadRequest_init(&read);
    read.nodesToRead = reads.data();
    read.nodesToReadSize = reads.size();
    UA_BrowseRequest browse;
    UA_BrowseRequest_init(&browse);
    browse.nodesToBrowse = browses.data();
    browse.nodesToBrowseSize = browses.size();

    with_client(port, [&](UA_Client *client) {
        UA_WriteResponse w = UA_Client_Service_write(client, write);
        EXPECT_EQ(w.responseHeader.serviceResult, UA_STATUSCODE_GOOD)
            << UA_StatusCode_name(w.responseHeader.serviceResult);
        EXPECT_EQ(w.resultsSize, nodes.size());
        UA_WriteResponse_clear(&w);
        UA_ReadResponse r = UA_Client_Service_read(client, read);
        EXPECT_EQ(r.responseHeader.serviceResult, UA_STATUSCODE_GOOD)
            << UA_StatusCode_name(r.responseHeader.serviceResult);
        EXPECT_EQ(r.resultsSize, nodes.size());
        UA_ReadResponse_clear(&r);
        UA_BrowseResponse b = UA_Client_Service_browse(client, browse);
        EXPECT_EQ(b.responseHeader.serviceResult, UA_STATUSCODE_GOOD)
            << UA_StatusCode_name(b.responseHeader.serviceResult);
        EXPECT_EQ(b.resultsSize, nodes.size());
        UA_BrowseResponse_clear(&b);
    });
    // Every writable node was written.
    EXPECT_EQ(stub_ops().write_var.size(), kVariables / 2 + 1);
    EXPECT_EQ(stub_ops().write_msg.size(), kMessages / 2);
    size_t written_tags = 0;
    for (const Tag &t : station.tags)
        written_tags += t.access_rights == 0;
    EXPECT_EQ(stub_ops().write_tag.size(), written_tags);
}

// A client that sends a message past either limit, in chunks of the largest
// size or in the smallest ones, is answered BadTcpMessageTooLarge and
// disconnected, never before it passed the limit. The limits follow the
// address space: a small station's are the least ones (1 MiB), so that the
// channels the server accepts hold little of messages that never end.
TEST_F(MessageSizeTest, ClientsPastTheLimitsAreCutOff)
{
    load_station({{{0x8426, 8, 0}}, {}, {}});
    uint16_t port = start_gateway();
    ASSERT_NE(port, 0);
    constexpr size_t kChunkHeader = 24;
    struct Case {
        const char *what;
        bool largest;  // chunks as large as the server takes, else of one byte
    };
    for (const Case &c : {Case{"message size", true}, Case{"chunk count", false}}) {
        SCOPED_TRACE(c.what);
        rawua::Ack ack;
        size_t chunks = 0;
        size_t bytes = 0;
        rawua::Reply reply;
        with_thread([&] {
            rawua::RawChannel channel;
            if (!channel.open(port, &ack))
                return;
            const size_t body = c.largest ? ack.receive_buffer - kChunkHeader : 1;
            // Twice the limit, or about 64 MB when there is none.
            const size_t most = c.largest ? 2 * (ack.max_message ? ack.max_message : 32u << 20) / body
                                          : 2 * (ack.max_chunks ? ack.max_chunks : 1u << 20);
            while (chunks < most && !channel.readable() && channel.send_chunk('C', body)) {
                ++chunks;
                bytes += body;
            }
            reply = channel.receive(10000);
        });
        ASSERT_NE(ack.max_message, 0u);
        ASSERT_NE(ack.max_chunks, 0u);
        EXPECT_EQ(ack.max_message, 1u << 20);
        EXPECT_LE(ack.max_chunks, (1u << 20) / (8192 - kChunkHeader) + 1);
        EXPECT_EQ(reply.type, "ERR");
        EXPECT_EQ(reply.error, UA_STATUSCODE_BADTCPMESSAGETOOLARGE) << UA_StatusCode_name(reply.error);
        if (c.largest)
            EXPECT_GE(bytes, ack.max_message);
        else
            EXPECT_GE(chunks, ack.max_chunks);
    }
}

}  // namespace
