// Gateway callbacks seen from an OPC UA client: what reads answer, what
// writes hand to the station operations, which writes are refused, and the
// bus arbiter methods.
#include "gateway_support.h"
#include "ops_stub.h"

#include <cmath>

using namespace gw;

namespace {

constexpr uint32_t kNotConfigured = 0x30005006u;  // no access key for the identifier
// Unlike the failures further down, this status counts as a normal answer to a read. The gateway
// hands out the value it holds and prints no line, and a tag read keeps a Good status, where
// kNotConfigured would turn it into Uncertain.
constexpr uint32_t kNoValueReceived = 0x60000000u;
// What a client gets when the library call behind its write or method fails.
constexpr UA_StatusCode kCallFailed = UA_STATUSCODE_BADDEVICEFAILURE;
// A message write that the emission queue has no room for.
constexpr uint32_t kSendQueueFull = 0x60000009u;

// A station with one node of each kind.
Station pump_station()
{
    // The order of the rows matters, because the tests reach into the context by index:
    // variables_ctx[0] is the produced 0x8426 and [1] the consumed 0x8427, messages_ctx[0] is the
    // received message, and tags_ctx[2] is the Ascii tag 52. Append new rows rather than inserting
    // them. A last column of 31 goes with a 4-byte tag value and 63 with an 8-byte one. Tag 55 has
    // type 12, which is outside the type table, so it stands for a tag the gateway cannot convert.
    return {{{0x8426, 8, 0}, {0x8427, 8, 1}},
            {{0, 0, 0, 0x8427, 0, 0x8426, 0},
             {1, 3, 0, 0x8427, 0x34, 0x8426, 0x12},
             {1, 5, 1, 0x0102, 0x03, 0x0405, 0x06}},
            {{"TA.PumpTemperature", 50, FIP_TAG_TYPE_FLOAT, 0, 0, 31},
             {"TB.PumpTemperature", 51, FIP_TAG_TYPE_FLOAT, 1, 0, 31, 0x8427},
             {"TA.Notification", 52, FIP_TAG_TYPE_ASCII, 0, 0, 63},
             {"TA.Raw", 53, FIP_TAG_TYPE_HEXA, 0, 0, 31},
             {"TA.Count", 54, FIP_TAG_TYPE_INT32, 0, 0, 31},
             {"TA.Odd", 55, 12, 0, 0, 31}}};
}

// Starts a gateway on the pump station for each test, with the library calls replaced by
// stub_ops(), which records what it was handed and returns the status a test chose. A test
// prepares the stub or the context, acts as a client through run(), then checks the client's
// answer, the recorded calls and the printed lines.
class DataSourceTest : public GatewayTest {
protected:
    void SetUp() override
    {
        GatewayTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so the failure has to be
        // checked here before a station is loaded on top of it.
        if (HasFatalFailure())
            return;
        // The stub is reset before the start so that statuses set by an earlier test cannot
        // disturb it.
        stub_ops() = StubOps{};
        load_station(pump_station());
        port_ = start_gateway();
        ASSERT_NE(port_, 0);
        // Drops whatever was recorded while the gateway started, so that the tests count only the
        // calls their own client causes.
        stub_ops() = StubOps{};
    }

    // Runs the client body; answers what the callbacks printed.
    std::string run(const std::function<void(UA_Client *)> &body)
    {
        // The capture covers the whole process and googletest allows one at a time, so run() must
        // not be nested inside its own body. A fatal assertion inside the body would leave only
        // the lambda, which is why the ASSERT checks are made after run() returns.
        testing::internal::CaptureStdout();
        with_client(port_, body);
        std::string out = testing::internal::GetCapturedStdout();
        fputs(out.c_str(), stdout);  // failure reports made meanwhile stay visible
        return strip_colours(out);
    }

    // The context the gateway answers from, not a copy: bytes a test stores here are what the next
    // client read returns.
    FIP_CONTEXT *context() { return getTLSFipContext(); }

    // run() connects to this port, so a test that restarts the gateway must store the new one
    // here.
    uint16_t port_ = 0;
};

// Counts from 1 so that payload bytes stand out from zero padding: ramp(3) is 1, 2, 3. The value
// wraps at 256, so v[255] is 0 and v[256] is 1 again.
std::vector<uint8_t> ramp(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i + 1);
    return v;
}

TEST_F(DataSourceTest, IndexRangesAreRefusedOnEveryNode)
{
    // One node for each kind of read: produced variable, consumed variable, received message, a
    // tag clients may write and a tag they may only read.
    const UA_NodeId nodes[] = {num(0x8426), num(0x8427), str("8427hFrom8426h"), num(50), num(51)};
    std::vector<uint8_t> one{1};
    run([&](UA_Client *client) {
        for (const UA_NodeId &id : nodes) {
            UA_DataValue dv = read_value(client, id, "0:1");
            EXPECT_TRUE(dv.hasStatus);
            EXPECT_EQ(dv.status, UA_STATUSCODE_BADINDEXRANGEINVALID);
            EXPECT_TRUE(!dv.hasValue || dv.value.type == nullptr);  // no value
            UA_DataValue_clear(&dv);
        }
        UA_ByteString bs = {1, one.data()};
        UA_Variant v;
        // setScalar only borrows the pointer. The variant refers to storage of this test, so it
        // must not be cleared, and that storage has to live until the write is done.
        UA_Variant_setScalar(&v, &bs, &UA_TYPES[UA_TYPES_BYTESTRING]);
        for (const UA_NodeId &id : {num(0x8426), str("8426hTo8427h")})
            EXPECT_EQ(write_value(client, id, v, "0:1"), UA_STATUSCODE_BADINDEXRANGEINVALID);
        UA_Float f = 1.5f;
        UA_Variant_setScalar(&v, &f, &UA_TYPES[UA_TYPES_FLOAT]);
        EXPECT_EQ(write_value(client, num(50), v, "0:1"), UA_STATUSCODE_BADINDEXRANGEINVALID);
    });
    // The refusal has to come before any library call. An index range must neither trigger a bus
    // read nor send part of a value.
    EXPECT_TRUE(stub_ops().read_var.empty());
    EXPECT_TRUE(stub_ops().write_var.empty());
    EXPECT_TRUE(stub_ops().write_msg.empty());
    EXPECT_TRUE(stub_ops().read_tag.empty());
    EXPECT_TRUE(stub_ops().write_tag.empty());
}

TEST_F(DataSourceTest, ConsumedVariableReadsTheBoardAndAnswersItsBuffer)
{
    struct Case {
        uint32_t status;
        bool printed;
        std::vector<uint8_t> expected;  // answered value
    };
    const Case cases[] = {
        {0, false, {9, 8, 7, 6, 5, 4, 3, 2}},                     // refreshed by the read
        {kNoValueReceived, false, {0, 0, 0, 0, 0, 0, 0, 0}},      // nothing received yet
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // Both cases share one context, so the bytes of the first case could otherwise still be
        // there when the second expects zeros.
        memset(context()->variables_ctx[1].value, 0, 8);
        stub_ops() = StubOps{};
        stub_ops().read_var_status = c.status;
        // Set in both cases on purpose. With kNoValueReceived these bytes must not reach the
        // client, which should see the zeroed buffer instead.
        stub_ops().read_var_value = {9, 8, 7, 6, 5, 4, 3, 2};
        std::vector<uint8_t> answered;
        bool stamped = false;
        std::string out = run([&](UA_Client *client) {
            UA_DataValue dv = read_value(client, num(0x8427));
            answered = bytes_of(dv);
            stamped = dv.hasSourceTimestamp;
            UA_DataValue_clear(&dv);
        });
        EXPECT_EQ(answered, c.expected);
        EXPECT_TRUE(stamped);
        ASSERT_EQ(stub_ops().read_var.size(), 1u);
        EXPECT_EQ(stub_ops().read_var[0].key, 0x8427);
        // The library is handed a buffer of 131 bytes although the variable has 8. It must arrive
        // zeroed, so that no bytes of an earlier read can be taken for received data.
        EXPECT_EQ(stub_ops().read_var[0].bytes, std::vector<uint8_t>(131, 0));  // zero-filled buffer
        std::string line = std::string("TN - OPC UA - [readVar]: ") + GET_VTL_ERROR(c.status) + "\n";
        EXPECT_EQ(out.find(line) != std::string::npos, c.printed) << out;
        // The check above looks for the exact line of this status; this one also catches a
        // [readVar] line that carries another error text.
        EXPECT_EQ(out.find("[readVar]") != std::string::npos, c.printed) << out;
    }
}

TEST_F(DataSourceTest, ProducedVariableAnswersTheLastValueWritten)
{
    // The value is placed straight in the context. The gateway produces this variable itself, so a
    // read must answer from there without asking the library, which the empty read_var list
    // confirms.
    memcpy(context()->variables_ctx[0].value, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    std::vector<uint8_t> answered;
    run([&](UA_Client *client) {
        UA_DataValue dv = read_value(client, num(0x8426));
        answered = bytes_of(dv);
        UA_DataValue_clear(&dv);
    });
    EXPECT_EQ(answered, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(stub_ops().read_var.empty());
}

TEST_F(DataSourceTest, VariableWritesArePaddedOrCutTo126Bytes)
{
    struct Case {
        size_t length;
        uint32_t status;
    };
    // The library is handed 126 bytes whatever the client sends, even though the variable is
    // declared with 8. Ten bytes are followed by 116 zeros, 200 bytes lose the last 74, 126 pass
    // unchanged, and an empty value is a valid write of 126 zeros.
    const Case cases[] = {{10, 0}, {200, 0}, {126, 0}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        stub_ops() = StubOps{};
        stub_ops().write_var_status = c.status;
        std::vector<uint8_t> value = ramp(c.length);
        // Starts as a Bad status, so that a client body that never reaches the write cannot pass
        // for a success.
        UA_StatusCode result = UA_STATUSCODE_BADINTERNALERROR;
        std::string out = run([&](UA_Client *client) { result = write_bytes(client, num(0x8426), value); });
        EXPECT_EQ(result, UA_STATUSCODE_GOOD);
        ASSERT_EQ(stub_ops().write_var.size(), 1u);
        EXPECT_EQ(stub_ops().write_var[0].key, 0x8426);
        std::vector<uint8_t> expected = ramp(c.length < 126 ? c.length : 126);
        expected.resize(126, 0);
        EXPECT_EQ(stub_ops().write_var[0].bytes, expected);
        EXPECT_EQ(out.find("TN - OPC UA - [writeVar]: ") != std::string::npos, c.status != 0) << out;
    }
}

TEST_F(DataSourceTest, WritesOfTheWrongTypeOrRankAreRefused)
{
    static UA_String text = UA_STRING_STATIC("text");
    // UA_ByteString is the same structure as UA_String in open62541, so the string initialiser
    // serves for both.
    static UA_ByteString pair[2] = {UA_STRING_STATIC("a"), UA_STRING_STATIC("b")};
    static UA_Int32 i = 7;
    static UA_Double d = 7.5;
    static UA_Float floats[2] = {1.0f, 2.0f};
    static UA_Float f = 1.0f;
    struct Case {
        const char *what;
        UA_NodeId node;
        std::function<void(UA_Variant &)> set;
        UA_StatusCode status;
    };
    // The helpers return setters that keep only a pointer and a type index. The variant they fill
    // borrows the static values above and is never cleared.
    const auto scalar = [](void *p, int type) {
        return [p, type](UA_Variant &v) { UA_Variant_setScalar(&v, p, &UA_TYPES[type]); };
    };
    const auto array = [](void *p, size_t n, int type) {
        return [p, n, type](UA_Variant &v) { UA_Variant_setArray(&v, p, n, &UA_TYPES[type]); };
    };
    // Two refusals are told apart here. BadTypeMismatch means the node is writable but the value
    // does not fit: wrong type, an array in place of a scalar, or no value. There is no numeric
    // conversion, so a Double is refused for a Float tag. BadNotWritable means no value would be
    // accepted, and it applies even when the type is right, as with the Float sent to tag 51.
    const Case cases[] = {
        {"String to a variable", num(0x8426), scalar(&text, UA_TYPES_STRING), UA_STATUSCODE_BADTYPEMISMATCH},
        {"String to a message", str("8426hTo8427h"), scalar(&text, UA_TYPES_STRING), UA_STATUSCODE_BADTYPEMISMATCH},
        {"array to a variable", num(0x8426), array(pair, 2, UA_TYPES_BYTESTRING), UA_STATUSCODE_BADTYPEMISMATCH},
        {"array to a message", str("8426hTo8427h"), array(pair, 2, UA_TYPES_BYTESTRING),
         UA_STATUSCODE_BADTYPEMISMATCH},
        {"Int32 to a Float tag", num(50), scalar(&i, UA_TYPES_INT32), UA_STATUSCODE_BADTYPEMISMATCH},
        {"Double to a Float tag", num(50), scalar(&d, UA_TYPES_DOUBLE), UA_STATUSCODE_BADTYPEMISMATCH},
        {"Float array to a Float tag", num(50), array(floats, 2, UA_TYPES_FLOAT), UA_STATUSCODE_BADTYPEMISMATCH},
        {"ByteString to an Ascii tag", num(52), scalar(&pair[0], UA_TYPES_BYTESTRING),
         UA_STATUSCODE_BADTYPEMISMATCH},
        {"String to a Hexa tag", num(53), scalar(&text, UA_TYPES_STRING), UA_STATUSCODE_BADTYPEMISMATCH},
        {"no value to a variable", num(0x8426), [](UA_Variant &v) { UA_Variant_init(&v); },
         UA_STATUSCODE_BADTYPEMISMATCH},
        // A tag without a type has no cache to write through.
        {"tag without a type", num(55), scalar(&i, UA_TYPES_INT32), UA_STATUSCODE_BADNOTWRITABLE},
        // Read-only nodes are refused by the server itself.
        {"consumed variable", num(0x8427), scalar(&pair[0], UA_TYPES_BYTESTRING), UA_STATUSCODE_BADNOTWRITABLE},
        {"tag read from the board", num(51), scalar(&f, UA_TYPES_FLOAT), UA_STATUSCODE_BADNOTWRITABLE},
    };
    std::string out = run([&](UA_Client *client) {
        for (const Case &c : cases) {
            UA_Variant v;
            // The variant is uninitialised up to here, so each setter must initialise it
            // completely. UA_Variant_setScalar and UA_Variant_setArray do, and the case without a
            // value calls UA_Variant_init itself.
            c.set(v);
            UA_StatusCode st = write_value(client, c.node, v);
            EXPECT_EQ(st, c.status) << c.what << ": " << UA_StatusCode_name(st);
        }
    });
    // A refused write must leave no trace: no library call, not even a partial one, and no printed
    // line, since those lines report library failures only.
    EXPECT_TRUE(stub_ops().write_var.empty());
    EXPECT_TRUE(stub_ops().write_msg.empty());
    EXPECT_TRUE(stub_ops().write_tag.empty());
    EXPECT_EQ(out.find("TN - OPC UA"), std::string::npos) << out;
}

TEST_F(DataSourceTest, MessageWritesBuildTheFrame)
{
    struct Case {
        const char *node;
        size_t length;
        uint16_t channel;
        std::vector<uint8_t> head;  // control, length, addresses
        uint32_t status;
    };
    // The head is 10 bytes, high byte first: control word, length, then destination and source,
    // each a 2-byte address and one more byte. The length counts the 6 address bytes plus the
    // payload after cutting. So 5 bytes give 11 (0x000B), 300 bytes are cut to 256 and give 262
    // (0x0106), and an empty message gives 6. Addresses come from the station's message rows,
    // 0x8427, 0x34 and 0x8426, 0x12 for the first three cases.
    const Case cases[] = {
        {"8426hTo8427h", 5, 3, {0x00, 0x00, 0x00, 0x0B, 0x84, 0x27, 0x34, 0x84, 0x26, 0x12}, 0},
        {"8426hTo8427h", 300, 3, {0x00, 0x00, 0x01, 0x06, 0x84, 0x27, 0x34, 0x84, 0x26, 0x12}, 0},
        {"8426hTo8427h", 0, 3, {0x00, 0x00, 0x00, 0x06, 0x84, 0x27, 0x34, 0x84, 0x26, 0x12}, 0},
        // Acknowledged message: control word 0x0010.
        {"0405hTo0102h", 2, 5, {0x00, 0x10, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.node) + " " + std::to_string(c.length));
        stub_ops() = StubOps{};
        stub_ops().write_msg_status = c.status;
        std::vector<uint8_t> value = ramp(c.length);
        UA_StatusCode result = UA_STATUSCODE_BADINTERNALERROR;
        std::string out = run([&](UA_Client *client) { result = write_bytes(client, str(c.node), value); });
        EXPECT_EQ(result, UA_STATUSCODE_GOOD);
        ASSERT_EQ(stub_ops().write_msg.size(), 1u);
        // The channel is the second column of the message's row in pump_station(): 3 for
        // 8426hTo8427h and 5 for 0405hTo0102h.
        EXPECT_EQ(stub_ops().write_msg[0].key, c.channel);
        const std::vector<uint8_t> &frame = stub_ops().write_msg[0].bytes;
        // The frame has a fixed size, 10 head bytes and 256 data bytes, however short the payload
        // is. Only the length field tells the receiver where the data ends, and the rest must be
        // zeros.
        ASSERT_EQ(frame.size(), 266u);
        EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 10), c.head);
        std::vector<uint8_t> data = ramp(c.length < 256 ? c.length : 256);
        data.resize(256, 0);
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 10, frame.end()), data);
        EXPECT_EQ(out.find("TN - OPC UA - [writeMsg]: ") != std::string::npos, c.status != 0) << out;
    }
}

TEST_F(DataSourceTest, MessageReadsAnswerTheLastPayload)
{
    struct Case {
        const char *node;
        size_t entry;
        uint16_t data_length;
        size_t answered;
    };
    // The emitted message is write-only for clients; its payload shows on the
    // received one's node only.
    const Case cases[] = {{"8427hFrom8426h", 0, 0, 0}, {"8427hFrom8426h", 0, 12, 12},
                          {"8427hFrom8426h", 0, 256, 256}, {"8427hFrom8426h", 0, 300, 256}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data_length);
        FIP_MSG_CTX &entry = context()->messages_ctx[c.entry];
        // The buffer is full in each case, so the size of the answer can only come from
        // data_length. A length of 0 must give an empty value rather than none, and 300 must be
        // held to the 256 bytes compared here.
        memcpy(entry.data, ramp(256).data(), 256);
        entry.data_length = c.data_length;
        std::vector<uint8_t> answered;
        bool has_value = false;
        run([&](UA_Client *client) {
            UA_DataValue dv = read_value(client, str(c.node));
            has_value = dv.hasValue;
            answered = bytes_of(dv);
            UA_DataValue_clear(&dv);
        });
        EXPECT_TRUE(has_value);
        EXPECT_EQ(answered, ramp(c.answered));
    }
    run([&](UA_Client *client) {
        UA_DataValue dv = read_value(client, str("8426hTo8427h"));
        EXPECT_EQ(dv.status, UA_STATUSCODE_BADNOTREADABLE);
        UA_DataValue_clear(&dv);
    });
}

TEST_F(DataSourceTest, TagReadsAnswerTheTagsType)
{
    // Indexes follow the tag rows of pump_station(): 0 is tag 50, 2 is tag 52, 3 is tag 53 and 4
    // is tag 54. The values are stored in the form the gateway keeps them, 4 bytes in the host's
    // order for the numbers.
    FIP_TAG_CTX *tags = context()->tags_ctx;
    float temperature = 91.5f;
    memcpy(tags[0].value, &temperature, 4);
    memcpy(tags[2].value, "TANot7\0\0", 8);
    memcpy(tags[3].value, "\xDE\xAD\xBE\xEF", 4);
    int32_t count = -42;
    memcpy(tags[4].value, &count, 4);

    struct Case {
        uint16_t tag_id;
        uint32_t status;
        const UA_DataType *type;  // null: no value
    };
    // A tag whose type is unknown is not an error for the client: the read answers without a value
    // and without a Bad status.
    const Case cases[] = {
        {50, 0, &UA_TYPES[UA_TYPES_FLOAT]},
        {50, kNoValueReceived, &UA_TYPES[UA_TYPES_FLOAT]},
        {52, 0, &UA_TYPES[UA_TYPES_STRING]},
        {53, 0, &UA_TYPES[UA_TYPES_BYTESTRING]},
        {54, 0, &UA_TYPES[UA_TYPES_INT32]},
        {55, 0, nullptr},  // type_id outside the table
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.tag_id) + " " + std::to_string(c.status));
        stub_ops() = StubOps{};
        stub_ops().read_tag_status = c.status;
        // Initialised first because the body fills it by assignment and the checks run after the
        // capture has ended. It owns the answered value and is cleared at the end of the round.
        UA_DataValue dv;
        UA_DataValue_init(&dv);
        std::string out = run([&](UA_Client *client) { dv = read_value(client, num(c.tag_id)); });
        EXPECT_EQ(out.find("TN - OPC UA"), std::string::npos) << out;
        EXPECT_FALSE(dv.hasStatus && dv.status != UA_STATUSCODE_GOOD) << UA_StatusCode_name(dv.status);
        if (c.type == nullptr) {
            EXPECT_FALSE(dv.hasValue && dv.value.type != nullptr);
        } else {
            ASSERT_TRUE(dv.hasValue);
            ASSERT_EQ(dv.value.type, c.type);
            ASSERT_TRUE(UA_Variant_isScalar(&dv.value));
            ASSERT_EQ(stub_ops().read_tag.size(), 1u);
            EXPECT_EQ(stub_ops().read_tag[0].key, c.tag_id);
            if (c.tag_id == 50) {
                // Exact equality is right for this float, since its 4 bytes are passed on without
                // any conversion or arithmetic.
                EXPECT_EQ(*static_cast<UA_Float *>(dv.value.data), temperature);
            }
            if (c.tag_id == 52) {
                // The String keeps the tag's full 8 bytes, trailing zeros included; it is not
                // shortened at the first zero.
                EXPECT_EQ(bytes_of(dv), (std::vector<uint8_t>{'T', 'A', 'N', 'o', 't', '7', 0, 0}));
            }
            if (c.tag_id == 53) {
                EXPECT_EQ(bytes_of(dv), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
            }
            if (c.tag_id == 54) {
                EXPECT_EQ(*static_cast<UA_Int32 *>(dv.value.data), count);
            }
        }
        UA_DataValue_clear(&dv);
    }
}

TEST_F(DataSourceTest, TagWritesHandTheValueInTheTagsForm)
{
    struct Case {
        const char *what;
        uint16_t tag_id;
        std::function<void(UA_Variant &)> set;
        std::vector<uint8_t> handed;
        uint32_t status;
    };
    // Static so that the setters in the table can use these values without capturing them.
    static UA_Float f = 81.25f;
    static UA_Int32 i = -5;
    static UA_String short_text = UA_STRING_STATIC("abc");
    static UA_String long_text = UA_STRING_STATIC("TANot65535-more");
    static UA_ByteString raw = UA_STRING_STATIC("\x01\x02");
    std::vector<uint8_t> f_bytes(4), i_bytes(4);
    memcpy(f_bytes.data(), &f, 4);
    memcpy(i_bytes.data(), &i, 4);
    // The library gets exactly as many bytes as the tag holds, 4 or 8. The three letters of "abc"
    // are followed by five zeros, the 15 characters of the long text are cut to "TANot655", and
    // two raw bytes are followed by two zeros.
    const Case cases[] = {
        {"float", 50, [](UA_Variant &v) { UA_Variant_setScalar(&v, &f, &UA_TYPES[UA_TYPES_FLOAT]); },
         f_bytes, 0},
        {"int32", 54, [](UA_Variant &v) { UA_Variant_setScalar(&v, &i, &UA_TYPES[UA_TYPES_INT32]); },
         i_bytes, 0},
        {"short text padded", 52,
         [](UA_Variant &v) { UA_Variant_setScalar(&v, &short_text, &UA_TYPES[UA_TYPES_STRING]); },
         {'a', 'b', 'c', 0, 0, 0, 0, 0}, 0},
        {"long text cut", 52,
         [](UA_Variant &v) { UA_Variant_setScalar(&v, &long_text, &UA_TYPES[UA_TYPES_STRING]); },
         {'T', 'A', 'N', 'o', 't', '6', '5', '5'}, 0},
        {"hexa padded", 53,
         [](UA_Variant &v) { UA_Variant_setScalar(&v, &raw, &UA_TYPES[UA_TYPES_BYTESTRING]); },
         {1, 2, 0, 0}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        stub_ops() = StubOps{};
        stub_ops().write_tag_status = c.status;
        UA_StatusCode result = UA_STATUSCODE_BADINTERNALERROR;
        std::string out = run([&](UA_Client *client) {
            UA_Variant v;
            c.set(v);
            result = write_value(client, num(c.tag_id), v);
        });
        EXPECT_EQ(result, UA_STATUSCODE_GOOD);
        ASSERT_EQ(stub_ops().write_tag.size(), 1u);
        EXPECT_EQ(stub_ops().write_tag[0].key, c.tag_id);
        EXPECT_EQ(stub_ops().write_tag[0].bytes, c.handed);
        std::string line = std::string("TN - OPC UA - [writeTag]: ") + GET_VTL_ERROR(c.status) + "\n";
        EXPECT_EQ(out.find(line) != std::string::npos, c.status != 0) << out;
    }
}

using Bytes = std::vector<uint8_t>;

// Keeps zeros inside the text, provided the string was built with its length:
// std::string("ab\0\0", 4) gives 4 bytes, while the bare literal "ab\0\0" would stop at the first
// zero and give 2.
Bytes bytes(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// A text longer than its Ascii tag is cut where a whole UTF-8 character ends;
// a text that is no valid UTF-8 is cut at its first invalid byte. Hexa tags
// take the bytes as they are.
TEST_F(DataSourceTest, AsciiTagWritesNeverCutACharacter)
{
    struct Case {
        const char *what;
        uint16_t tag_id;
        std::string written;
        Bytes handed;
    };
    // The tag holds 8 bytes. After "abcdefg" a two-byte character would need bytes 8 and 9, so it
    // is dropped whole and byte 8 becomes zero; after "abcdef" it ends exactly on byte 8 and
    // stays. The literal "ab\xFF" "cd" is written in two pieces because a hex escape would
    // otherwise swallow the letters c and d as further digits.
    const Case cases[] = {
        {"two-byte character across the end", 52, "abcdefg\xC3\xA9", bytes(std::string("abcdefg\0", 8))},
        {"two-byte character at the end", 52, "abcdef\xC3\xA9", bytes("abcdef\xC3\xA9")},
        {"three-byte character across the end", 52, "abcdef\xE2\x82\xAC", bytes(std::string("abcdef\0\0", 8))},
        {"four-byte character across the end", 52, "abcde\xF0\x9F\x98\x80",
         bytes(std::string("abcde\0\0\0", 8))},
        {"an invalid byte", 52, "ab\xFF" "cd", bytes(std::string("ab\0\0\0\0\0\0", 8))},
        {"a character cut by the client", 52, "abc\xE2\x82", bytes(std::string("abc\0\0\0\0\0", 8))},
        {"hexa bytes as they are", 53, "\x01\xC3\xA9\xFF\xFE", {0x01, 0xC3, 0xA9, 0xFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        stub_ops() = StubOps{};
        UA_StatusCode result = UA_STATUSCODE_BADINTERNALERROR;
        run([&](UA_Client *client) {
            // Built by hand to point at the bytes of the case without a copy. The const_cast is
            // needed only for the field's type; the write does not change them.
            UA_String text;
            text.length = c.written.size();
            text.data = reinterpret_cast<UA_Byte *>(const_cast<char *>(c.written.data()));
            UA_Variant v;
            // Each tag needs its own type, String for 52 and ByteString for 53. With the other one
            // the write would be refused before any cutting takes place.
            UA_Variant_setScalar(&v, &text, &UA_TYPES[c.tag_id == 52 ? UA_TYPES_STRING : UA_TYPES_BYTESTRING]);
            result = write_value(client, num(c.tag_id), v);
        });
        EXPECT_EQ(result, UA_STATUSCODE_GOOD);
        ASSERT_EQ(stub_ops().write_tag.size(), 1u);
        EXPECT_EQ(stub_ops().write_tag[0].bytes, c.handed);
    }
}

// Whatever bytes an Ascii tag holds, its read answers valid UTF-8: the bytes
// up to the first invalid or unfinished sequence, then zeros.
TEST_F(DataSourceTest, AsciiTagReadsAnswerValidUtf8)
{
    struct Case {
        const char *what;
        std::string held;   // the tag's 8 bytes
        std::string answered;
    };
    // The answer is 8 bytes long in each case. In the second one, 2 and 3 bytes form whole
    // characters, then F0 9F 98 lacks a fourth byte within the tag, so 5 bytes are kept and 3
    // become zeros. Nothing after the first bad sequence is kept, even when it is plain letters.
    // The last three byte checks cover forms that look well built but that UTF-8 forbids, or break
    // off early.
    const Case cases[] = {
        {"a text with its zeros", std::string("TANot7\0\0", 8), std::string("TANot7\0\0", 8)},
        {"whole characters, then one cut by the tag's end", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98",
         std::string("\xC3\xA9\xE2\x82\xAC\0\0\0", 8)},
        {"a character cut by the tag's end", "abcdefg\xC3", std::string("abcdefg\0", 8)},
        {"an invalid byte first", "\xFF" "abcdefg", std::string(8, '\0')},
        {"a stray continuation byte", "a\x80" "bcdefg", std::string("a\0\0\0\0\0\0\0", 8)},
        {"an overlong form", "ab\xC0\xAF" "cdef", std::string("ab\0\0\0\0\0\0", 8)},
        {"an overlong three-byte form", "ab\xE0\x80\xAF" "cde", std::string("ab\0\0\0\0\0\0", 8)},
        {"a surrogate", "ab\xED\xA0\x80" "cde", std::string("ab\0\0\0\0\0\0", 8)},
        {"above U+10FFFF", "ab\xF4\x90\x80\x80" "cd", std::string("ab\0\0\0\0\0\0", 8)},
        {"a character missing its last byte", "ab\xE2\x82" "cdef", std::string("ab\0\0\0\0\0\0", 8)},
    };
    FIP_TAG_CTX *tag = &context()->tags_ctx[2];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Guards the table itself: the memcpy below takes 8 bytes, so a miscounted literal must
        // stop the test here.
        ASSERT_EQ(c.held.size(), 8u);
        memcpy(tag->value, c.held.data(), 8);
        UA_DataValue dv;
        UA_DataValue_init(&dv);
        run([&](UA_Client *client) { dv = read_value(client, num(52)); });
        ASSERT_TRUE(dv.hasValue);
        ASSERT_EQ(dv.value.type, &UA_TYPES[UA_TYPES_STRING]);
        EXPECT_EQ(bytes_of(dv), bytes(c.answered));
        // The tag's own bytes stay as the bus gave them.
        EXPECT_EQ(memcmp(tag->value, c.held.data(), 8), 0);
        UA_DataValue_clear(&dv);
    }
}

// Calls a method of object 10003 without arguments and returns the call's status. The outputs
// start empty, so they can be deleted in the same way whether or not the call succeeded.
UA_StatusCode call(UA_Client *client, const char *method)
{
    size_t n = 0;
    UA_Variant *out = nullptr;
    UA_StatusCode st = UA_Client_call(client, num(10003), str(method), 0, nullptr, &n, &out);
    UA_Array_delete(out, n, &UA_TYPES[UA_TYPES_VARIANT]);
    return st;
}

TEST_F(DataSourceTest, BusArbiterMethodsStartStopAndToggle)
{
    // The only test of this process that toggles: the program starts at 0.
    run([&](UA_Client *client) {
        // Start runs the current program and Toggle switches to the next one. From 0 the calls
        // give run 0, change to 1, run 1, change to 2, change to 1, stop. The toggles alternate
        // between 1 and 2 and do not return to 0.
        for (const char *m : {"Start BA", "Toggle BA", "Start BA", "Toggle BA", "Toggle BA", "Stop BA"})
            EXPECT_EQ(call(client, m), UA_STATUSCODE_GOOD) << m;
    });
    EXPECT_EQ(stub_ops().run_ba, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(stub_ops().change_macrocycle, (std::vector<uint8_t>{1, 2, 1}));
    EXPECT_EQ(stub_ops().stop_ba, 1);

    // A failed toggle keeps its new program.
    stub_ops() = StubOps{};
    // Resetting the stub does not reset the program, which the gateway holds across client
    // sessions. It is still 1 here, so the failing toggle asks for 2 and the failing start after
    // it also runs 2.
    stub_ops().ba_status = 0x30003002u;
    run([&](UA_Client *client) {
        for (const char *m : {"Toggle BA", "Start BA"})
            EXPECT_EQ(call(client, m), kCallFailed) << m;
    });
    EXPECT_EQ(stub_ops().change_macrocycle, (std::vector<uint8_t>{2}));
    EXPECT_EQ(stub_ops().run_ba, (std::vector<uint8_t>{2}));
}

// A read whose library call fails answers the last value the gateway holds,
// marked Uncertain (the station could not refresh it); a variable read leaves
// the callback's line, a tag read prints nothing.
TEST_F(DataSourceTest, FailedReadsAnswerTheLastValueAsUncertain)
{
    // The held values are stored before the reads because the stub will fail each one. They differ
    // from those of the other tests, so a match shows that the answer comes from the context.
    FIP_TAG_CTX *tags = context()->tags_ctx;
    float temperature = 87.25f;
    memcpy(tags[0].value, &temperature, 4);
    memcpy(tags[2].value, "TANot3\0\0", 8);
    memcpy(context()->variables_ctx[1].value, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    std::vector<uint8_t> temperature_bytes(4);
    memcpy(temperature_bytes.data(), &temperature, 4);
    struct Case {
        const char *what;
        std::function<void(StubOps &)> fail;
        UA_NodeId node;
        const UA_DataType *type;
        std::vector<uint8_t> last;  // the value answered
        const char *line;           // null: nothing printed
    };
    const Case cases[] = {
        {"consumed variable", [](StubOps &o) { o.read_var_status = kNotConfigured; }, num(0x8427),
         &UA_TYPES[UA_TYPES_BYTESTRING], {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, "readVar"},
        {"consumed variable, driver gone", [](StubOps &o) { o.read_var_status = 0x30009000u; }, num(0x8427),
         &UA_TYPES[UA_TYPES_BYTESTRING], {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, "readVar"},
        {"Float tag", [](StubOps &o) { o.read_tag_status = kNotConfigured; }, num(50), &UA_TYPES[UA_TYPES_FLOAT],
         temperature_bytes, nullptr},
        {"Ascii tag", [](StubOps &o) { o.read_tag_status = 0x30009000u; }, num(52), &UA_TYPES[UA_TYPES_STRING],
         {'T', 'A', 'N', 'o', 't', '3', 0, 0}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        stub_ops() = StubOps{};
        c.fail(stub_ops());
        // Each case sets one of the two statuses and the other stays 0, so the OR yields the one
        // that was set.
        uint32_t library_status = stub_ops().read_var_status | stub_ops().read_tag_status;
        UA_DataValue dv;
        UA_DataValue_init(&dv);
        std::string out = run([&](UA_Client *client) { dv = read_value(client, c.node); });
        // One library call in all: a failed read is not tried again before the held value is
        // answered.
        EXPECT_EQ(stub_ops().read_var.size() + stub_ops().read_tag.size(), 1u);
        EXPECT_TRUE(dv.hasStatus);
        // Uncertain rather than Bad, because the value is still delivered: a client can use it but
        // can tell that it was not refreshed.
        EXPECT_EQ(dv.status, UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE) << UA_StatusCode_name(dv.status);
        ASSERT_TRUE(dv.hasValue);
        ASSERT_EQ(dv.value.type, c.type);
        if (c.type == &UA_TYPES[UA_TYPES_FLOAT]) {
            // A float is compared through its 4 raw bytes, so that the expected value can share
            // the byte vector used by the other types.
            EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(dv.value.data),
                                           static_cast<uint8_t *>(dv.value.data) + 4),
                      c.last);
        } else {
            EXPECT_EQ(bytes_of(dv), c.last);
        }
        if (c.line == nullptr) {
            EXPECT_EQ(out.find("TN - OPC UA"), std::string::npos) << out;
        } else {
            std::string line = std::string("TN - OPC UA - [") + c.line + "]: " + GET_VTL_ERROR(library_status) + "\n";
            EXPECT_NE(out.find(line), std::string::npos) << out;
        }
        UA_DataValue_clear(&dv);
    }
}

// Every write and method call whose library call fails answers a Bad status
// and leaves the callback's line: BadResourceUnavailable, which a client may
// retry, for a message that the full emission queue refused, BadDeviceFailure
// for every other failure.
TEST_F(DataSourceTest, FailedLibraryCallsAnswerABadStatus)
{
    static UA_Float f = 81.25f;
    static UA_String text = UA_STRING_STATIC("abc");
    std::vector<uint8_t> bytes = {1, 2, 3};
    struct Case {
        const char *what;
        std::function<void(StubOps &)> fail;
        std::function<UA_StatusCode(UA_Client *)> act;
        const char *line;
        // A function rather than a number, because the count has to be read after the call; when
        // the table is built the stub has recorded nothing yet.
        std::function<size_t()> calls;
        // Applies to the rows that give no answer of their own. Only the full emission queue
        // overrides it.
        UA_StatusCode answer = kCallFailed;
    };
    // The returned action keeps the pointer and not the value, so p must still be valid when the
    // row is played in the loop below.
    const auto write_of = [](UA_NodeId id, void *p, int type) {
        return [id, p, type](UA_Client *client) {
            UA_Variant v;
            UA_Variant_setScalar(&v, p, &UA_TYPES[type]);
            return write_value(client, id, v);
        };
    };
    const auto method = [](const char *name) { return [name](UA_Client *client) { return call(client, name); }; };
    static UA_ByteString payload;
    // Assigned on every run instead of in the static's initialiser, which runs once: bytes is a
    // new vector each time the test is repeated, and the old pointer would dangle.
    payload = {bytes.size(), bytes.data()};
    const Case cases[] = {
        {"variable write", [](StubOps &o) { o.write_var_status = kNotConfigured; },
         write_of(num(0x8426), &payload, UA_TYPES_BYTESTRING), "writeVar", [] { return stub_ops().write_var.size(); }},
        {"message write", [](StubOps &o) { o.write_msg_status = 0x30009000u; },
         write_of(str("8426hTo8427h"), &payload, UA_TYPES_BYTESTRING), "writeMsg",
         [] { return stub_ops().write_msg.size(); }},
        {"message write, emission queue full", [](StubOps &o) { o.write_msg_status = kSendQueueFull; },
         write_of(str("8426hTo8427h"), &payload, UA_TYPES_BYTESTRING), "writeMsg",
         [] { return stub_ops().write_msg.size(); }, UA_STATUSCODE_BADRESOURCEUNAVAILABLE},
        {"Float tag write", [](StubOps &o) { o.write_tag_status = 0x30008009u; }, write_of(num(50), &f, UA_TYPES_FLOAT),
         "writeTag", [] { return stub_ops().write_tag.size(); }},
        {"Ascii tag write", [](StubOps &o) { o.write_tag_status = 0x30008009u; },
         write_of(num(52), &text, UA_TYPES_STRING), "writeTag", [] { return stub_ops().write_tag.size(); }},
        {"Start BA", [](StubOps &o) { o.ba_status = 0x30003002u; }, method("Start BA"), "startBAMethod",
         [] { return stub_ops().run_ba.size(); }},
        {"Stop BA", [](StubOps &o) { o.ba_status = 0x30003002u; }, method("Stop BA"), "stopBAMethod",
         [] { return size_t(stub_ops().stop_ba); }},
        {"Toggle BA", [](StubOps &o) { o.ba_status = 0x60000005u; }, method("Toggle BA"), "toggleBAMethod",
         [] { return stub_ops().change_macrocycle.size(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        stub_ops() = StubOps{};
        c.fail(stub_ops());
        // As each case sets a single status, the OR gives the code whose text must appear in the
        // printed line.
        uint32_t library_status = stub_ops().write_var_status | stub_ops().write_msg_status |
                                  stub_ops().write_tag_status | stub_ops().ba_status;
        // Starts as Good, the reverse of the tests that expect success, so a call that never
        // happens shows up as a failure.
        UA_StatusCode answered = UA_STATUSCODE_GOOD;
        std::string out = run([&](UA_Client *client) { answered = c.act(client); });
        EXPECT_EQ(answered, c.answer) << UA_StatusCode_name(answered);
        // The library is called once even when the queue is full. Trying again is left to the
        // client, which is told so by the status.
        EXPECT_EQ(c.calls(), 1u);
        std::string line = std::string("TN - OPC UA - [") + c.line + "]: " + GET_VTL_ERROR(library_status) + "\n";
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
}

// Shows that the address space is built at each start and not kept from the previous one. The
// context outlives the shutdown, so a change made between the two must show in the new nodes.
TEST_F(DataSourceTest, RestartRebuildsFromTheContextAsItIsThen)
{
    EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), 0u);
    // The messages of the context now carry file transfers only.
    for (uint16_t i = 0; i < context()->nb_messages_ctx; ++i)
        context()->messages_ctx[i].conf->type = 0x80;
    // The port is taken again from the new start, since run() would otherwise connect to the one
    // that was shut down.
    port_ = start_gateway();
    ASSERT_NE(port_, 0);
    run([&](UA_Client *client) {
        UA_NodeClass c;
        EXPECT_NE(UA_Client_readNodeClassAttribute(client, num(10008), &c), UA_STATUSCODE_GOOD);
        EXPECT_NE(UA_Client_readNodeClassAttribute(client, str("8427hFrom8426h"), &c), UA_STATUSCODE_GOOD);
        // The variable must still be found. This proves that the client did reach the new gateway,
        // so the two failures above mean missing nodes and not a lost connection.
        EXPECT_EQ(UA_Client_readNodeClassAttribute(client, num(0x8426), &c), UA_STATUSCODE_GOOD);
    });
}

}  // namespace
