// The station operations, events and received messages against canned driver
// replies: what reaches the board, what the run-time context keeps, and the
// statuses on the way.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <thread>
#include <vector>

#include <tarnova/fipcode.h>
#include <tarnova/fipcontext.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>
#include <tarnova/tn_ops.h>

#include "fipcode/fake_devctl.h"
#include "internal.h"
#include "ops/loaded_station.h"

namespace {

using Bytes = std::vector<uint8_t>;

// SetUp installs this as the device handle. The pass-through test compares it with the descriptor
// each request went out on, so it has to differ from an unset or zero handle.
constexpr uint32_t kFd = 9;

// What the file transfer steps were handed (the test's own steps take the
// place of the library's).
struct TransferCall {
    bool received;   // transfer_received, else transfer_after_event
    // Recorded only for the event step. A received-message record stores false here and zeros in
    // code and parameter, so received has to be looked at first.
    bool delivered;
    uint16_t code;
    uint16_t parameter;
    // The context handed to the received step, compared by address with an entry of the message
    // table. It is null in a record from the event step.
    FIP_MSG_CTX *msg;
};
// Filled by the two replacement steps below in call order. SetUp empties it and fake::reset() does
// not, so records build up across the cases of one test.
std::vector<TransferCall> transfer_calls;

}  // namespace

// Defined under its qualified name outside the unnamed namespace so that it has external linkage
// and the library's own call resolves to it. It runs no transfer and just records its arguments.
void tarnova::transfer_after_event(FIP_CONTEXT *, bool delivered, uint16_t code, uint16_t parameter)
{
    transfer_calls.push_back({false, delivered, code, parameter, nullptr});
}

// Notes which message context was passed on and leaves the frame out of the record.
void tarnova::transfer_received(FIP_CONTEXT *, FIP_MSG_CTX *msg, const FIP_MSG_FRAME *)
{
    transfer_calls.push_back({true, false, 0, 0, msg});
}

namespace {

constexpr uint16_t kProduced = 0x8426;   // 4 bytes, access key 11
constexpr uint16_t kConsumed = 0x8427;   // 2 bytes, access key 12
constexpr uint16_t kLong = 0x8500;       // 128 bytes, access key 13
constexpr uint16_t kNoKey = 0x7777;      // configured, but without a descriptor entry

// The station nearly all tests load. Four variables make nb_variables 4, which bounds the
// descriptor scan at entry 14. The order of the messages matters, because msg_ctx(i) addresses
// them by position: 0 is the plain pair, 1 the pair on segments 3 and 5, and 2 the one whose extra
// 0x80 makes it a file transfer message.
loaded::Station sample_station()
{
    loaded::Station s;
    s.variables = {{kProduced, 4, 11}, {kConsumed, 2, 12}, {kLong, 128, 13}, {kNoKey, 2, 0}};
    s.messages = {{0x8427, 0, 0x8426, 0}, {0x0102, 3, 0x0304, 5}, {0x0A0B, 1, 0x0C0D, 2, 0x80}};
    s.subscriber = 2;
    return s;
}

// Least significant byte first, as request words and the size word of a variable reply are laid
// out: 0x0480 becomes 80 04.
Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// The reply of a variable read: status, size, PDU type, length, value.
Bytes var_reply(uint8_t status, Bytes value, uint8_t pdu = 0x40)
{
    Bytes r = {status};
    // The size counts the PDU type and the length byte along with the value. Two value bytes give
    // 4, so the reply for CA FE is 00 04 00 40 02 CA FE.
    Bytes size = le16(uint16_t(value.size() + 2));
    r.insert(r.end(), size.begin(), size.end());
    r.push_back(pdu);
    // Counts the value alone, unlike the size word before it. One byte is enough for the largest
    // value used here, 126.
    r.push_back(uint8_t(value.size()));
    r.insert(r.end(), value.begin(), value.end());
    return r;
}

// Status 0, then code and parameter most significant byte first, the opposite of the size word in
// var_reply: code 0x7123 travels as 71 23.
Bytes event_reply(uint16_t code, uint16_t parameter)
{
    return {0x00, uint8_t(code >> 8), uint8_t(code), uint8_t(parameter >> 8), uint8_t(parameter)};
}

// The medium reply with this BA_Status (ten big-endian words after the status).
Bytes medium_reply(uint16_t ba_status)
{
    // One status byte and ten words of two bytes make 21. Everything but BA_Status stays zero.
    Bytes r(21, 0);
    // BA_Status is the ninth word: the status byte and eight words come before it, so it sits at
    // bytes 17 and 18. For 3 these hold 00 03.
    r[1 + 16] = uint8_t(ba_status >> 8);
    r[1 + 17] = uint8_t(ba_status);
    return r;
}

// An emission frame: control and length most significant byte first.
FIP_MSG_FRAME emission(uint16_t length, uint16_t dest, uint8_t dseg, uint16_t src, uint8_t sseg)
{
    FIP_MSG_FRAME f;
    // Written byte by byte because the words are big-endian whatever the host, and the source
    // address starts at the odd offset 7. The header takes ten bytes and the data follows at
    // offset 10.
    uint8_t *b = reinterpret_cast<uint8_t *>(&f);
    memset(b, 0, sizeof f);
    b[1] = 0x10;
    // In an emission frame the length counts the six address bytes as well as the data, so 18
    // stands for 12 data bytes. A received frame counts data alone.
    b[2] = uint8_t(length >> 8);
    b[3] = uint8_t(length);
    b[4] = uint8_t(dest >> 8);
    b[5] = uint8_t(dest);
    b[6] = dseg;
    b[7] = uint8_t(src >> 8);
    b[8] = uint8_t(src);
    b[9] = sseg;
    // The values run from 0xA0 and wrap past 0xFF to 0x00 at index 96. All 256 bytes differ, so a
    // copy that is shifted shows up in a comparison.
    for (int i = 0; i < 256; ++i)
        f.data[i] = uint8_t(0xA0 + i);
    return f;
}

// A received frame as the driver replies it: status, then the frame with
// control and length most significant byte first, the length counting data.
Bytes message_reply(uint16_t length, uint16_t dest, uint8_t dseg, uint16_t src, uint8_t sseg, uint8_t fill)
{
    // Status, ten header bytes and 256 data bytes, whatever length is claimed. Each field lies one
    // byte further on than in emission() because of the status in front.
    Bytes r(1 + 266, 0);
    r[2] = 0x10;
    // Stored as given, without a check against the 256 data bytes, so a test can claim 300.
    r[3] = uint8_t(length >> 8);
    r[4] = uint8_t(length);
    r[5] = uint8_t(dest >> 8);
    r[6] = uint8_t(dest);
    r[7] = dseg;
    r[8] = uint8_t(src >> 8);
    r[9] = uint8_t(src);
    r[10] = sseg;
    // The starting value tells successive messages apart: 0x10 gives 10 11 12 and 0x40 gives 40 41
    // 42.
    for (int i = 0; i < 256; ++i)
        r[11 + i] = uint8_t(fill + i);
    return r;
}

// The context is thread-local and set up on the test's thread, so a new thread has none. Joining
// before the return keeps the locals captured by reference alive while f runs and lets the caller
// read the recorded requests afterwards without a race.
void without_context(const std::function<void()> &f)
{
    std::thread t(f);
    t.join();
}

// SetUp leaves the thread with a context and an open device but no configuration. A test that
// needs variables, messages or macrocycles calls load() itself, and the tests of the unconfigured
// state rely on its not having happened yet.
class Ops : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        transfer_calls.clear();
        // The context comes first, since the device type and handle are stored in it.
        ASSERT_EQ(initTLS(), 0u);
        ASSERT_EQ(setTLSDeviceType(2), 0u);
        ASSERT_EQ(setTLSDeviceHandle(kFd), 0u);
    }
    // Drops the context together with a loaded configuration. The tests share one thread, so the
    // next one would otherwise start out configured.
    void TearDown() override { clearTLSFipCodeAccess(); }

    // The assertion returns from load() alone. After a failed install the test is marked failed
    // but its body carries on.
    void load(const loaded::Station &s = sample_station()) { ASSERT_TRUE(loaded::install(s)); }

    // The codes of the requests sent so far.
    std::vector<uint32_t> codes() const
    {
        std::vector<uint32_t> c;
        for (const fake::Request &r : fake::requests)
            c.push_back(r.code);
        return c;
    }
    // Request i's first n bytes.
    Bytes sent(size_t i, size_t n) const
    {
        // An index past the last request gives an empty result, so the comparison fails instead of
        // reading out of range.
        if (i >= fake::requests.size())
            return {};
        const Bytes &b = fake::requests[i].bytes;
        // Clamped to the request's size. A request shorter than expected yields fewer bytes and so
        // does not compare equal.
        return Bytes(b.begin(), b.begin() + std::min(n, b.size()));
    }
    // The index is the position in the station's message list. There is no range check, so it is
    // for use after load() and below getTLSNbMessagesCtx().
    FIP_MSG_CTX *msg_ctx(size_t i) { return &getTLSMessagesCtx()[i]; }
};

// ---------------------------------------------------------------------------
// The guard.

TEST_F(Ops, WithoutContextEveryCallAnswersAtOnceAndSendsNothing)
{
    FIP_VAR_VALUE v;
    FIP_VAR_TIME_VALUE tv;
    FIP_MEDIUM_STATUS medium;
    FIP_MSG_FRAME frame = emission(10, 1, 1, 2, 2);
    uint8_t list[70], p, r;
    uint16_t w, words[64];
    uint32_t t;
    uint8_t data[126] = {0};
    // Several entries carry arguments that would be refused on their own: a null pointer, channel
    // 9, program 3, end of cycle 7. All must still answer the thread storage status, which shows
    // that the guard comes before the argument checks.
    const std::pair<const char *, std::function<uint32_t()>> calls[] = {
        {"WRITE_VAR", [&] { return TN_WRITE_VAR(kProduced, data); }},
        {"WRITE_VAR without data", [&] { return TN_WRITE_VAR(kProduced, nullptr); }},
        {"READ_VAR", [&] { return TN_READ_VAR(kProduced, &v, &p, &r); }},
        {"READ_VAR_SVF", [&] { return TN_READ_VAR_SVF(kProduced, &v, &p, &r); }},
        {"READ_VAR_TIME", [&] { return TN_READ_VAR_TIME(kProduced, &tv, &t, &t, &t, &t, &p, &r); }},
        {"SEND_APER", [] { return TN_SEND_APER(kProduced, 1); }},
        {"PURGE_APER", [] { return TN_PURGE_APER(0); }},
        {"DEF_VAR_EVENT", [] { return TN_DEF_VAR_EVENT(kProduced, FIP_EVT_SEND_VAR_P); }},
        {"GET_MEDIUM", [&] { return TN_GET_MEDIUM(&medium); }},
        {"SET_MEDIUM_CMD", [] { return TN_SET_MEDIUM_CMD(0x75); }},
        {"READ_LSTPRESENT", [&] { return TN_READ_LSTPRESENT(list); }},
        {"ACQ_EOC 7", [] { return TN_ACQ_EOC(7); }},
        {"WRITE_MSG", [&] { return TN_WRITE_MSG(0, &frame); }},
        {"WRITE_MSG channel 9", [&] { return TN_WRITE_MSG(9, &frame); }},
        {"PURGE_MSG", [&] { return TN_PURGE_MSG(0, &w, words); }},
        {"RUN_BA 3", [] { return TN_RUN_BA(3); }},
        {"STOP_BA", [] { return TN_STOP_BA(); }},
        {"CONTINUE_BA", [] { return TN_CONTINUE_BA(1); }},
        {"CHANGE_MACROCYCLE 3", [] { return TN_CHANGE_MACROCYCLE(3); }},
        {"SYNCHRO_BA", [] { return TN_SYNCHRO_BA(); }},
        {"CHANGE_PARAM_BA", [] { return TN_CHANGE_PARAM_BA(1); }},
        {"READ_EVT", [&] { return TN_READ_EVT(&w, &w); }},
        {"READ_MSG", [&] { return TN_READ_MSG(&frame); }},
        {"READ_MSG without frame", [] { return TN_READ_MSG(nullptr); }},
    };
    // Loaded on the test's own thread, so the calls below fail although a configuration exists
    // elsewhere in the process.
    load();
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        // Clears the request log for each call, so that the emptiness check below speaks for this
        // call alone.
        fake::reset();
        without_context([&] { EXPECT_EQ(call(), VTL_ERR_FCA_THREAD_STORAGE); });
        EXPECT_TRUE(fake::requests.empty());
    }
    // The event code is checked before the guard.
    without_context([] { EXPECT_EQ(TN_DEF_VAR_EVENT(kProduced, 0x300), VTL_ERR_TN_EVENT_PARAMETER); });
    // The outputs stay as they were.
    uint16_t code = 0xEEEE, parameter = 0xDDDD;
    // The preset values are patterns a failed read would not produce, so any write to the outputs
    // is noticed.
    without_context([&] { TN_READ_EVT(&code, &parameter); });
    EXPECT_EQ(code, 0xEEEE);
    EXPECT_EQ(parameter, 0xDDDD);
}

// Calls that only add the guard to one command-layer call pass its argument
// checks and statuses through.
TEST_F(Ops, SingleCommandCallsPassThroughTheCommandLayer)
{
    load();
    uint16_t w = 0, words[64];
    // A report byte with its top bit set turns into a status by dropping that bit and adding
    // 0x60000000: 0x8A gives 0x6000000A. The requests show the layouts: 0x0102 goes out as 02 01,
    // and an aperiodic request carries the access key as a word followed by 0xC0 for urgent or
    // 0xC1 for normal.
    struct Case {
        const char *name;
        std::function<uint32_t()> call;
        Bytes reply;
        uint32_t status;
        uint32_t code;     // 0: nothing sent
        // The leading bytes expected of the request. Whatever follows them is not compared, and an
        // empty list compares nothing.
        Bytes request;
    } cases[] = {
        {"PURGE_APER", [] { return TN_PURGE_APER(2); }, {0x00}, 0, DCMD_FIP_PURGE_APER, {2}},
        {"ACQ_EOC 1", [] { return TN_ACQ_EOC(1); }, {0x00}, 0, DCMD_FIP_ACQ_EOC, {1, 0}},
        {"ACQ_EOC 2", [] { return TN_ACQ_EOC(2); }, {}, VTL_ERR_FCA_ACK_EOC, 0, {}},
        {"PURGE_MSG 9", [&] { return TN_PURGE_MSG(9, &w, words); }, {}, VTL_ERR_FCA_CHANNEL, 0, {}},
        {"PURGE_MSG refused", [&] { return TN_PURGE_MSG(3, &w, words); }, {0x8A}, 0x6000000Au,
         DCMD_FIP_PURGE_MSG, {3, 0}},
        {"CONTINUE_BA", [] { return TN_CONTINUE_BA(0x0102); }, {0x00}, 0, DCMD_FIP_CONTINUE_BA, {0x02, 0x01}},
        {"SYNCHRO_BA refused", [] { return TN_SYNCHRO_BA(); }, {0x8D}, 0x6000000Du, DCMD_FIP_SYNC_BA, {}},
        {"CHANGE_PARAM_BA", [] { return TN_CHANGE_PARAM_BA(0x0807060504030201ull); }, {0x00}, 0,
         DCMD_FIP_CHANGE_PARAM, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"SEND_APER urgent", [] { return TN_SEND_APER(kConsumed, 1); }, {0x00}, 0, DCMD_FIP_SEND_APER,
         {12, 0, 0xC0}},
        {"SEND_APER normal", [] { return TN_SEND_APER(kConsumed, 0); }, {0x00}, 0, DCMD_FIP_SEND_APER,
         {12, 0, 0xC1}},
        {"SEND_APER queue full", [] { return TN_SEND_APER(kProduced, 1); }, {0x85}, 0x60000005u,
         DCMD_FIP_SEND_APER, {11, 0, 0xC0}},
        {"SEND_APER unknown identifier", [] { return TN_SEND_APER(0x4242, 1); }, {}, VTL_ERR_FCA_NO_ACCESS_KEY, 0,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        // An empty reply marks a call that is refused before anything is sent, so nothing is
        // queued for it.
        if (!c.reply.empty())
            fake::answer(c.reply);
        EXPECT_EQ(c.call(), c.status);
        if (c.code == 0) {
            EXPECT_TRUE(fake::requests.empty());
            continue;
        }
        // Asserted rather than expected, because the checks below read request 0.
        ASSERT_EQ(codes(), std::vector<uint32_t>{c.code});
        EXPECT_EQ(sent(0, c.request.size()), c.request);
        EXPECT_EQ(fake::requests[0].fd, int(kFd));
    }
}

// ---------------------------------------------------------------------------
// Access keys.

TEST_F(Ops, AccessKeyComesFromTheDescriptorTable)
{
    loaded::Station s = sample_station();
    // Two entries with one identifier: the later one wins. Entry 1 and the
    // entry past nb_variables + 10 are outside the scanned range.
    s.extra_entries = {{5, 0x0AAA, 5}, {9, 0x0AAA, 9}, {1, 0x0BBB, 1}, {15, 0x0CCC, 15}, {6, 0x0DDD, 0}};
    // Sixteen entries make room for entry 15. It is then skipped because of the scan's upper
    // bound, nb_variables + 10 = 14, and not because the table ends before it.
    s.table_entries = 16;
    load(s);
    struct Case {
        uint16_t identifier;
        uint32_t status;
        uint16_t key;
    } cases[] = {
        {kProduced, 0, 11},
        {kLong, 0, 13},
        {0x0AAA, 0, 9},
        {loaded::kPresence, 0, 3},
        {loaded::kPresence + 2, 0, 4},
        {0x0BBB, VTL_ERR_FCA_NO_ACCESS_KEY, 0},   // entry 1
        {0x0CCC, VTL_ERR_FCA_NO_ACCESS_KEY, 0},   // entry 15 = nb_variables (4) + 11
        {0x0DDD, VTL_ERR_FCA_NO_ACCESS_KEY, 0},   // its Access_Key word is 0
        {kNoKey, VTL_ERR_FCA_NO_ACCESS_KEY, 0},
        {0, VTL_ERR_FCA_NO_ACCESS_KEY, 0},        // unused entries hold identifier 0 and key 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.identifier);
        // Preset to a value that is no key here. The failing cases expect 0, so the call has to
        // clear the output itself.
        uint16_t key = 0xEEEE;
        EXPECT_EQ(GET_ACCESSKEY(c.identifier, &key), c.status);
        EXPECT_EQ(key, c.key);
    }
}

// The scan is bounded twice, by the number of variables and by the size of the table. Here the
// table is the tighter bound.
TEST_F(Ops, AccessKeyScanStaysInsideASmallTable)
{
    // A table of 12 entries for a configuration of 4 variables: the scan would
    // reach entry 14; the entries past the table must not be read.
    loaded::Station s = sample_station();
    // Entries 0 to 11, so kProduced in entry 11 is the last one that can be found.
    s.table_entries = 12;
    load(s);
    uint16_t key = 0;
    EXPECT_EQ(GET_ACCESSKEY(kProduced, &key), 0u);
    EXPECT_EQ(key, 11);
    EXPECT_EQ(GET_ACCESSKEY(kLong, &key), VTL_ERR_FCA_NO_ACCESS_KEY) << "entry 13 is outside the table";
}

// No load() here: the key lookup must cope with a context that has no descriptor table.
TEST_F(Ops, AccessKeyWithoutTable)
{
    uint16_t key = 0xEEEE;
    EXPECT_EQ(GET_ACCESSKEY(kProduced, &key), VTL_ERR_FCA_NO_ACCESS_KEY);
    EXPECT_EQ(key, 0);
    // With no context at all the answer is the same missing key, not the thread storage status the
    // station operations give. The output is still set to 0.
    without_context([] {
        uint16_t k = 0xEEEE;
        EXPECT_EQ(GET_ACCESSKEY(kProduced, &k), VTL_ERR_FCA_NO_ACCESS_KEY);
        EXPECT_EQ(k, 0);
    });
}

TEST_F(Ops, MacrocycleAddressesAreRelativeToTheArbiterZone)
{
    uint16_t a = 0xEEEE, b = 0xEEEE;
    // Before a configuration this succeeds with both addresses 0, so a caller cannot tell from the
    // status that nothing is built.
    EXPECT_EQ(GET_MACROCYCLE_ADDRESS(&a, &b), 0u);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0) << "nothing built yet";
    load();
    EXPECT_EQ(GET_MACROCYCLE_ADDRESS(&a, &b), 0u);
    // Where the two programs start. TN_RUN_BA and TN_CHANGE_MACROCYCLE send these same numbers:
    // 0x0400 for program 1, 0x0480 for program 2.
    EXPECT_EQ(a, 0x0400);
    EXPECT_EQ(b, 0x0480);
    without_context([] {
        uint16_t x = 0xEEEE, y = 0xEEEE;
        // Without a context the call fails, yet it still zeroes both outputs.
        EXPECT_EQ(GET_MACROCYCLE_ADDRESS(&x, &y), VTL_ERR_FCA_NOMEM_CODECONF);
        EXPECT_EQ(x, 0);
        EXPECT_EQ(y, 0);
    });
}

// ---------------------------------------------------------------------------
// Variables.

TEST_F(Ops, WriteVarSendsTheValueAndCachesTheVariablesLength)
{
    load();
    // Filled from 1 upwards so that a zero in the cache means a byte that was not written.
    uint8_t data[126];
    for (int i = 0; i < 126; ++i)
        data[i] = uint8_t(i + 1);
    // No reply is queued. The fake then reports success, which many tests below count on.
    ASSERT_EQ(TN_WRITE_VAR(kProduced, data), 0u);
    ASSERT_EQ(codes(), std::vector<uint32_t>{DCMD_FIP_W_VAR});
    // The access key as a word, then all 126 data bytes, although this variable has 4. The
    // variable's length limits the cache and not the request.
    Bytes expected = {11, 0};
    expected.insert(expected.end(), data, data + 126);
    EXPECT_EQ(sent(0, 128), expected);
    EXPECT_EQ(loaded::cached(kProduced), (Bytes{1, 2, 3, 4}));

    // A variable longer than the 126 data bytes keeps those and no more.
    ASSERT_EQ(TN_WRITE_VAR(kLong, data), 0u);
    Bytes cache = loaded::cached(kLong);
    EXPECT_EQ(Bytes(cache.begin(), cache.begin() + 126), Bytes(data, data + 126));
    // The variable has 128 bytes and the caller's array 126. The last two cache bytes stay zero,
    // which shows that the copy stops at the end of the array.
    EXPECT_EQ(cache[126], 0);
    EXPECT_EQ(cache[127], 0);
}

// The cache may change only after a good report. Every failing path, whether before the request or
// after it, must leave the bytes of the last good write.
TEST_F(Ops, FailedVariableCallsLeaveTheCacheAlone)
{
    load();
    uint8_t data[126] = {9, 9, 9, 9};
    // Puts known bytes in the cache. The replies and the data of the failing calls use 1 2 3 4, so
    // a wrong update would be seen.
    ASSERT_EQ(TN_WRITE_VAR(kProduced, data), 0u);
    uint8_t other[126] = {1, 2, 3, 4};
    FIP_VAR_VALUE v;
    uint8_t p, r;
    // The refused read carries a complete value, which must not be cached. The bad size reply
    // claims 9 where its contents amount to 6: PDU type, length and four value bytes.
    struct Case {
        const char *name;
        std::function<uint32_t()> call;
        std::function<void()> reply;
        uint32_t status;
        // Tells the two kinds of failure apart: 0 when the call gives up before sending, 1 when
        // the driver was asked and the request or its report was bad.
        size_t requests;
    } cases[] = {
        {"write, unknown identifier", [&] { return TN_WRITE_VAR(0x4242, other); }, [] {},
         VTL_ERR_FCA_NO_ACCESS_KEY, 0},
        {"write, configured but no key", [&] { return TN_WRITE_VAR(kNoKey, other); }, [] {},
         VTL_ERR_FCA_NO_ACCESS_KEY, 0},
        {"write, no data", [&] { return TN_WRITE_VAR(kProduced, nullptr); }, [] {}, VTL_ERR_TN_NULL_POINTER, 0},
        {"write, refused", [&] { return TN_WRITE_VAR(kProduced, other); }, [] { fake::answer({0x81}); },
         0x60000001u, 1},
        {"write, request failed", [&] { return TN_WRITE_VAR(kProduced, other); }, [] { fake::answer_error(5); },
         VTL_ERR_IOCTL, 1},
        {"read, refused", [&] { return TN_READ_VAR(kProduced, &v, &p, &r); },
         [] { fake::answer(var_reply(0x82, {1, 2, 3, 4})); }, 0x60000002u, 1},
        {"read, bad size", [&] { return TN_READ_VAR(kProduced, &v, &p, &r); },
         [] { fake::answer({0x00, 9, 0, 0x40, 4, 1, 2, 3, 4}); }, VTL_ERR_FCA_SIZE16, 1},
        {"read, unknown identifier", [&] { return TN_READ_VAR(0x4242, &v, &p, &r); }, [] {},
         VTL_ERR_FCA_NO_ACCESS_KEY, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        // Queued after the reset, which would otherwise throw the reply away.
        c.reply();
        EXPECT_EQ(c.call(), c.status);
        EXPECT_EQ(fake::requests.size(), c.requests);
        EXPECT_EQ(loaded::cached(kProduced), (Bytes{9, 9, 9, 9}));
    }
}

TEST_F(Ops, VariableReadsFillTheBufferAndTheCache)
{
    load();
    FIP_VAR_VALUE v;
    // Filled with a pattern so that the fields checked below must have been written by the read.
    memset(&v, 0xEE, sizeof v);
    uint8_t p = 7, r = 7;
    fake::answer(var_reply(0x00, {0xCA, 0xFE}));
    ASSERT_EQ(TN_READ_VAR(kConsumed, &v, &p, &r), 0u);
    EXPECT_EQ(codes(), std::vector<uint32_t>{DCMD_FIP_R_VAR});
    EXPECT_EQ(sent(0, 2), (Bytes{12, 0}));
    EXPECT_EQ(v.pdu_type, 0x40);
    EXPECT_EQ(v.length, 2);
    EXPECT_EQ(v.value[0], 0xCA);
    EXPECT_EQ(loaded::cached(kConsumed), (Bytes{0xCA, 0xFE}));

    // The same with the SVF read, and without a buffer of the caller's.
    fake::reset();
    fake::answer(var_reply(0x00, {0x12, 0x34}));
    // The caller passes no buffer and no flags, yet the value still has to reach the cache.
    ASSERT_EQ(TN_READ_VAR_SVF(kConsumed, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(codes(), std::vector<uint32_t>{DCMD_FIP_R_VAR_SVF});
    EXPECT_EQ(loaded::cached(kConsumed), (Bytes{0x12, 0x34}));

    // A 128-byte variable caches all its bytes, and no more than the buffer holds.
    fake::reset();
    // The most value bytes a read buffer holds, two fewer than the variable's 128.
    Bytes big(126);
    for (int i = 0; i < 126; ++i)
        big[i] = uint8_t(0x80 + i);
    fake::answer(var_reply(0x00, big));
    ASSERT_EQ(TN_READ_VAR(kLong, &v, nullptr, nullptr), 0u);
    Bytes cache = loaded::cached(kLong);
    // Compares just the 126 bytes that the reply supplied. The variable's last two bytes have no
    // source in it.
    EXPECT_EQ(Bytes(cache.begin(), cache.begin() + 126), big);
}

TEST_F(Ops, TimeReadPassesItsOutputsThrough)
{
    load();
    // A variable without a time record: the command layer answers 0x30004007
    // after filling the value; the cache is not touched.
    FIP_VAR_TIME_VALUE tv;
    uint32_t stamp = 1, frame = 1, delay = 1, total = 1;
    uint8_t p = 1, r = 1;
    // The size 6 counts everything after it: two zero bytes, the PDU type, the length and two
    // value bytes.
    Bytes reply = {0x00, 6, 0, 0, 0, 0x40, 2, 0x55, 0x66};
    fake::answer(reply);
    EXPECT_EQ(TN_READ_VAR_TIME(kConsumed, &tv, &stamp, &frame, &delay, &total, &p, &r), VTL_ERR_FCA_NOT_TIME_VAR);
    EXPECT_EQ(codes(), std::vector<uint32_t>{DCMD_FIP_R_VAR_TIME});
    EXPECT_EQ(sent(0, 2), (Bytes{12, 0}));
    // The reply did carry 55 66, but the call's status is not 0, so the cache keeps its initial
    // zeros.
    EXPECT_EQ(loaded::cached(kConsumed), (Bytes{0, 0}));
}

// ---------------------------------------------------------------------------
// Variable events and the medium.

TEST_F(Ops, VariableEventGoesToConfigEvtByteSwapped)
{
    const std::pair<uint16_t, uint32_t> codes_allowed[] = {
        {FIP_EVT_NONE, 0},          {FIP_EVT_SEND_VAR_T, 0},    {FIP_EVT_SEND_VAR_P, 0},
        {FIP_EVT_RECEIVE_VAR_T, 0}, {FIP_EVT_RECEIVE_VAR_P, 0}, {0x0300, VTL_ERR_TN_EVENT_PARAMETER},
        {0x0140, VTL_ERR_TN_EVENT_PARAMETER}, {0xFFFF, VTL_ERR_TN_EVENT_PARAMETER},
    };
    // Before a configuration: the code check, then the network block.
    EXPECT_EQ(TN_DEF_VAR_EVENT(kProduced, FIP_EVT_RECEIVE_VAR_P), VTL_ERR_FCA_NOMEM_CODECONF);
    // The same unconfigured state as the call before, but a bad event code: the parameter status
    // wins, so the code is checked first.
    EXPECT_EQ(TN_DEF_VAR_EVENT(kProduced, 0x0300), VTL_ERR_TN_EVENT_PARAMETER);
    EXPECT_TRUE(fake::requests.empty());

    load();
    for (const auto &[code, status] : codes_allowed) {
        SCOPED_TRACE(code);
        fake::reset();
        EXPECT_EQ(TN_DEF_VAR_EVENT(kConsumed, code), status);
        if (status != 0) {
            EXPECT_TRUE(fake::requests.empty());
            continue;
        }
        ASSERT_EQ(codes(), std::vector<uint32_t>{DCMD_FIP_W_WORD});
        // 0x19 * 1024 + 12 * 16 + 8 = 0x64C8; the value's bytes exchanged.
        uint16_t swapped = uint16_t(code >> 8 | code << 8);
        // The word address goes out in four bytes, least significant first, then the exchanged
        // value. Exchanging and then sending low byte first puts the code's high byte in front:
        // 0x1234 becomes 0x3412 and travels as 12 34.
        EXPECT_EQ(sent(0, 6), (Bytes{0xC8, 0x64, 0x00, 0x00, uint8_t(swapped), uint8_t(swapped >> 8)}));
    }
    fake::reset();
    EXPECT_EQ(TN_DEF_VAR_EVENT(0x4242, FIP_EVT_SEND_VAR_T), VTL_ERR_FCA_NO_ACCESS_KEY);
    // Queued after the call with the unknown identifier, which sends nothing. The next call is the
    // one that meets the refusal.
    fake::answer({0x86});
    EXPECT_EQ(TN_DEF_VAR_EVENT(kConsumed, FIP_EVT_SEND_VAR_T), 0x60000006u);
}

// The redundancy word picks the medium request and decides whether a presence list is read at all.
// Without a network block neither call can choose, and both fail before sending.
TEST_F(Ops, MediumCommandAndPresenceListFollowTheRedundancyWord)
{
    // Without a network block.
    uint8_t list[70];
    memset(list, 0x5A, sizeof list);
    EXPECT_EQ(TN_SET_MEDIUM_CMD(0x75), VTL_ERR_FCA_NOMEM_CODECONF);
    EXPECT_EQ(TN_READ_LSTPRESENT(list), VTL_ERR_FCA_NOMEM_CODECONF);
    EXPECT_TRUE(fake::requests.empty());

    for (uint16_t redundancy : {uint16_t(0), uint16_t(1)}) {
        SCOPED_TRACE(redundancy);
        // Each pass needs a context of its own, because the configuration of the pass before
        // carries the other redundancy word.
        clearTLSFipCodeAccess();
        ASSERT_EQ(initTLS(), 0u);
        setTLSDeviceType(2);
        setTLSDeviceHandle(kFd);
        loaded::Station s = sample_station();
        s.redundancy = redundancy;
        load(s);
        fake::reset();
        // Both bytes of the command are nonzero so that the check below sees the whole word go
        // out, as 75 01.
        EXPECT_EQ(TN_SET_MEDIUM_CMD(0x0175), 0u);
        ASSERT_EQ(codes(), std::vector<uint32_t>{redundancy ? DCMD_FIP_VALID_MEDIUM : DCMD_FIP_FIELDUAL_VALID_MEDIUM});
        EXPECT_EQ(sent(0, 2), (Bytes{0x75, 0x01}));

        fake::reset();
        Bytes reply(71, 0);
        for (int i = 0; i < 70; ++i)
            reply[1 + i] = uint8_t(i);
        // Queued in both passes. On the network without redundancy the call must answer 0 without
        // asking the driver and leave the caller's list as it was.
        fake::answer(reply);
        memset(list, 0x5A, sizeof list);
        EXPECT_EQ(TN_READ_LSTPRESENT(list), 0u);
        if (redundancy == 0) {
            EXPECT_TRUE(fake::requests.empty());
            EXPECT_EQ(list[0], 0x5A);
            EXPECT_EQ(list[69], 0x5A);
        } else {
            ASSERT_EQ(codes(), std::vector<uint32_t>{DCMD_FIP_R_LPRESENT});
            // The list starts right after the status byte, so its first and last entries are 0 and
            // 69.
            EXPECT_EQ(list[0], 0);
            EXPECT_EQ(list[69], 69);
        }
    }
}

TEST_F(Ops, GetMediumReadsTheControllerAndTheFieldual)
{
    load();
    // Replies are used in the order they were queued: the controller's ten words first, then the
    // single FIELDUAL byte. Both end up in one structure.
    fake::answer(medium_reply(3));
    fake::answer({0x02});
    FIP_MEDIUM_STATUS medium;
    memset(&medium, 0xEE, sizeof medium);
    ASSERT_EQ(TN_GET_MEDIUM(&medium), 0u);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{DCMD_FIP_GET_MEDIUM, DCMD_FIP_FIELDUAL_GET_MEDIUM}));
    EXPECT_EQ(medium.BA_Status, 3);
    EXPECT_EQ(medium.FIELDUAL_Status, 2);
}

// ---------------------------------------------------------------------------
// Message emission.

TEST_F(Ops, WriteMsgKeepsTheSentPayload)
{
    load();
    // The kept length is the frame's length less the six address bytes, at most 256: 18 keeps 12,
    // 262 keeps 256, and 300 would leave 294 but keeps 256. A length of six or less is kept as it
    // stands, so 6 keeps 6 and 4 keeps 4.
    struct Case {
        uint16_t length;
        uint16_t kept;
    } cases[] = {{18, 12}, {7, 1}, {6, 6}, {4, 4}, {0, 0}, {262, 256}, {300, 256}, {0xFFFF, 256}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        fake::reset();
        FIP_MSG_FRAME f = emission(c.length, 0x0102, 3, 0x0304, 5);
        ASSERT_EQ(TN_WRITE_MSG(4, &f), 0u);
        ASSERT_EQ(codes(), std::vector<uint32_t>{DCMD_FIP_W_MSG});
        // The channel as a word, then the whole 266-byte frame whatever its length says. Limiting
        // the length affects the copy in the context, not what is sent.
        Bytes expected = {4, 0};
        expected.insert(expected.end(), reinterpret_cast<uint8_t *>(&f), reinterpret_cast<uint8_t *>(&f) + 266);
        EXPECT_EQ(sent(0, 268), expected);
        // The frame's addresses and segments are those of the second message in the sample
        // station.
        FIP_MSG_CTX *m = msg_ctx(1);
        EXPECT_EQ(m->data_length, c.kept);
        EXPECT_EQ(Bytes(m->data, m->data + c.kept), Bytes(f.data, f.data + c.kept));
    }
    EXPECT_EQ(msg_ctx(0)->data_length, 0) << "other messages keep nothing";
}

// The payload is kept after a good report and on a full match of both addresses and both segments.
// A frame that matches no configured message is still sent and is no error.
TEST_F(Ops, WriteMsgWithoutMatchOrWithFailureKeepsNothing)
{
    load();
    FIP_MSG_FRAME f = emission(18, 0x0102, 3, 0x0304, 5);
    fake::answer({0x89});
    EXPECT_EQ(TN_WRITE_MSG(0, &f), 0x60000009u);
    EXPECT_EQ(msg_ctx(1)->data_length, 0);

    fake::reset();
    // The channel is checked before the request, so nothing reaches the driver. The null frame
    // below is caught in the same way.
    EXPECT_EQ(TN_WRITE_MSG(9, &f), VTL_ERR_FCA_CHANNEL);
    EXPECT_TRUE(fake::requests.empty());

    EXPECT_EQ(TN_WRITE_MSG(0, nullptr), VTL_ERR_TN_NULL_POINTER);
    EXPECT_TRUE(fake::requests.empty());

    // Segments differ: sent, answered 0, nothing kept.
    FIP_MSG_FRAME other = emission(18, 0x0102, 4, 0x0304, 5);
    EXPECT_EQ(TN_WRITE_MSG(0, &other), 0u);
    EXPECT_EQ(fake::requests.size(), 1u);
    for (uint16_t i = 0; i < getTLSNbMessagesCtx(); ++i)
        EXPECT_EQ(msg_ctx(i)->data_length, 0);
}

// ---------------------------------------------------------------------------
// The bus arbiter.

TEST_F(Ops, RunBaDefinesPresenceEventsAndStartsTheChosenProgram)
{
    load();
    // Program 1 starts at the first address. Program 0 shares the second one with program 2.
    struct Case {
        uint8_t program;
        uint16_t address;
    } cases[] = {{1, 0x0400}, {2, 0x0480}, {0, 0x0480}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.program));
        fake::reset();
        fake::answer({0x00});
        fake::answer({0x00});
        fake::answer({0x00});
        // A nonzero BA_Status tells the call that the arbiter has started, so no second start
        // follows.
        fake::answer(medium_reply(3));
        EXPECT_EQ(TN_RUN_BA(c.program), 0u);
        ASSERT_EQ(codes(), (std::vector<uint32_t>{DCMD_FIP_W_WORD, DCMD_FIP_W_WORD, DCMD_FIP_START_BA,
                                                  DCMD_FIP_GET_MEDIUM, DCMD_FIP_FIELDUAL_GET_MEDIUM}));
        // 0x1400 (entry 3) raises RECEIVE_VAR_P, 0x1402 (entry 4) SEND_VAR_P.
        EXPECT_EQ(sent(0, 6), (Bytes{0x38, 0x64, 0, 0, 0x82, 0x00}));
        // The word addresses follow from the descriptor entries: 0x19 * 1024 + 3 * 16 + 8 = 0x6438
        // for entry 3, and 0x6448 for entry 4.
        EXPECT_EQ(sent(1, 6), (Bytes{0x48, 0x64, 0, 0, 0x81, 0x00}));
        EXPECT_EQ(sent(2, 2), le16(c.address));
    }

    // Still stopped after the first start: the start goes once more.
    fake::reset();
    fake::answer({0x00});
    fake::answer({0x00});
    fake::answer({0x00});
    // BA_Status 0 means not started. The reply after this one answers the FIELDUAL read, and the
    // last, 0x8D, meets the second start.
    fake::answer(medium_reply(0));
    fake::answer({0x00});
    fake::answer({0x8D});
    EXPECT_EQ(TN_RUN_BA(1), 0x6000000Du) << "the second start's status";
    EXPECT_EQ(codes(), (std::vector<uint32_t>{DCMD_FIP_W_WORD, DCMD_FIP_W_WORD, DCMD_FIP_START_BA,
                                              DCMD_FIP_GET_MEDIUM, DCMD_FIP_FIELDUAL_GET_MEDIUM, DCMD_FIP_START_BA}));
    // The retry uses the same program address as the first start.
    EXPECT_EQ(sent(5, 2), le16(0x0400));

    fake::reset();
    // The program number is checked before the presence events are defined, so a bad one changes
    // nothing on the board.
    EXPECT_EQ(TN_RUN_BA(3), VTL_ERR_FCA_BA_PROGRAM);
    EXPECT_TRUE(fake::requests.empty());

    // A refused start ends the call.
    fake::answer({0x00});
    fake::answer({0x00});
    fake::answer({0x8D});
    EXPECT_EQ(TN_RUN_BA(1), 0x6000000Du);
    // Two event words and the refused start. The medium is not read after a refusal.
    EXPECT_EQ(fake::requests.size(), 3u);
}

// With the redundancy word set, the presence event words are left alone and the medium status
// takes one request, without the FIELDUAL read.
TEST_F(Ops, RunBaOnARedundantNetworkDefinesNoEvents)
{
    loaded::Station s = sample_station();
    s.redundancy = 1;
    load(s);
    fake::answer({0x00});
    fake::answer(medium_reply(3));
    EXPECT_EQ(TN_RUN_BA(2), 0u);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{DCMD_FIP_START_BA, DCMD_FIP_GET_MEDIUM}));
}

TEST_F(Ops, RunBaWithoutConfiguration)
{
    EXPECT_EQ(TN_RUN_BA(1), VTL_ERR_FCA_NOMEM_CODECONF);
    EXPECT_TRUE(fake::requests.empty());
}

// The stop goes out before anything else is looked at, so a later error does not mean that the
// arbiter is still running.
TEST_F(Ops, StopBaStopsThenClearsThePresenceEvents)
{
    // Without a configuration the arbiter is stopped all the same.
    EXPECT_EQ(TN_STOP_BA(), VTL_ERR_FCA_NOMEM_CODECONF);
    EXPECT_EQ(codes(), std::vector<uint32_t>{DCMD_FIP_STOP_BA});

    load();
    fake::reset();
    EXPECT_EQ(TN_STOP_BA(), 0u);
    ASSERT_EQ(codes(), (std::vector<uint32_t>{DCMD_FIP_STOP_BA, DCMD_FIP_W_WORD, DCMD_FIP_W_WORD}));
    // The same two words that TN_RUN_BA sets, now written as 0.
    EXPECT_EQ(sent(1, 6), (Bytes{0x38, 0x64, 0, 0, 0, 0}));
    EXPECT_EQ(sent(2, 6), (Bytes{0x48, 0x64, 0, 0, 0, 0}));

    // A refused stop ends the call.
    fake::reset();
    fake::answer({0x8D});
    EXPECT_EQ(TN_STOP_BA(), 0x6000000Du);
    EXPECT_EQ(fake::requests.size(), 1u);

    // Both clears are tried; the first failure is the answer.
    fake::reset();
    fake::answer({0x00});
    // The two clears fail with different reports, so the answer shows which one counted. The third
    // request shows that the second clear was tried after the first had failed.
    fake::answer({0x86});
    fake::answer({0x83});
    EXPECT_EQ(TN_STOP_BA(), 0x60000006u);
    EXPECT_EQ(fake::requests.size(), 3u);
    fake::reset();
    fake::answer({0x00});
    fake::answer({0x00});
    fake::answer({0x83});
    EXPECT_EQ(TN_STOP_BA(), 0x60000003u);
}

// Stopping reports the missing access keys, while starting passes over them and still succeeds.
TEST_F(Ops, StopBaWithoutPresenceVariables)
{
    loaded::Station s = sample_station();
    s.presence = false;   // neither 0x1400 nor 0x1402 has a descriptor entry
    load(s);
    // The stop has already been sent when the key lookup fails, so this status comes from clearing
    // the events.
    EXPECT_EQ(TN_STOP_BA(), VTL_ERR_FCA_NO_ACCESS_KEY);
    EXPECT_EQ(codes(), std::vector<uint32_t>{DCMD_FIP_STOP_BA});
    // The arbiter starts all the same.
    fake::reset();
    fake::answer({0x00});
    fake::answer(medium_reply(3));
    EXPECT_EQ(TN_RUN_BA(1), 0u);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{DCMD_FIP_START_BA, DCMD_FIP_GET_MEDIUM, DCMD_FIP_FIELDUAL_GET_MEDIUM}));

    // On a redundant network there are no presence events to clear, so the stop is the one request
    // and its status is the answer.
    loaded::Station r = sample_station();
    r.redundancy = 1;
    clearTLSFipCodeAccess();
    ASSERT_EQ(initTLS(), 0u);
    setTLSDeviceType(2);
    setTLSDeviceHandle(kFd);
    load(r);
    fake::reset();
    EXPECT_EQ(TN_STOP_BA(), 0u);
    EXPECT_EQ(codes(), std::vector<uint32_t>{DCMD_FIP_STOP_BA});
}

// Programs map to addresses as in TN_RUN_BA, but without its configuration check: before load()
// the address 0 is sent and the call succeeds.
TEST_F(Ops, ChangeMacrocycleSwitchesToTheOtherProgram)
{
    // Nothing built: address 0, no configuration check.
    EXPECT_EQ(TN_CHANGE_MACROCYCLE(1), 0u);
    ASSERT_EQ(codes(), std::vector<uint32_t>{DCMD_FIP_CHANGE_MAC});
    EXPECT_EQ(sent(0, 2), le16(0));

    load();
    const std::pair<uint8_t, uint16_t> cases[] = {{1, 0x0400}, {2, 0x0480}, {0, 0x0480}};
    for (const auto &[program, address] : cases) {
        SCOPED_TRACE(int(program));
        fake::reset();
        EXPECT_EQ(TN_CHANGE_MACROCYCLE(program), 0u);
        ASSERT_EQ(codes(), std::vector<uint32_t>{DCMD_FIP_CHANGE_MAC});
        EXPECT_EQ(sent(0, 2), le16(address));
    }
    fake::reset();
    EXPECT_EQ(TN_CHANGE_MACROCYCLE(3), VTL_ERR_FCA_BA_PROGRAM);
    EXPECT_TRUE(fake::requests.empty());
}

// ---------------------------------------------------------------------------
// Events.

TEST_F(Ops, ReadEvtDrainsTheFifoInOrder)
{
    load();
    // A mix of named and unnamed codes. The call hands each one on as it came, without filtering.
    const std::pair<uint16_t, uint16_t> pending[] = {
        {FIP_EVT_RECEIVE_MSG, 0x0011}, {FIP_EVT_SEND_VAR_P, 11}, {0x0503, 0x0400}, {0x7123, 0xBEEF}};
    for (const auto &[code, parameter] : pending)
        fake::answer(event_reply(code, parameter));
    // The report for an empty FIFO, 0x60000004 as a status. It ends the loop below.
    fake::answer({0x84});

    std::vector<std::pair<uint16_t, uint16_t>> seen;
    uint16_t code = 0, parameter = 0;
    uint32_t status;
    while ((status = TN_READ_EVT(&code, &parameter)) == 0)
        seen.emplace_back(code, parameter);
    EXPECT_EQ(status, VTL_ERR_FIPCODE_EVENT_FIFO_EMPTY);
    EXPECT_EQ(seen, (std::vector<std::pair<uint16_t, uint16_t>>(std::begin(pending), std::end(pending))));
    EXPECT_TRUE(FIP_EVT_IS_BA_SUSPEND(seen[2].first));
    EXPECT_EQ(code, 0x7123) << "outputs keep the last event";
    EXPECT_EQ(parameter, 0xBEEF);

    // The file transfer step ran after every call, with the event when one came.
    ASSERT_EQ(transfer_calls.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(transfer_calls[i].delivered);
        EXPECT_EQ(transfer_calls[i].code, pending[i].first);
        EXPECT_EQ(transfer_calls[i].parameter, pending[i].second);
    }
    // The empty read also runs the step, with delivered false, so file transfers are stepped even
    // when no event is waiting.
    EXPECT_FALSE(transfer_calls[4].delivered);
}

// The outputs may be written only once an event was really delivered. In the last case the reply
// bytes look like a good event, but the request itself failed, so they must be ignored.
TEST_F(Ops, ReadEvtFailuresLeaveTheOutputs)
{
    struct Case {
        const char *name;
        std::function<void()> reply;
        uint32_t status;
    } cases[] = {
        {"empty", [] { fake::answer({0x84}); }, 0x60000004u},
        {"other report", [] { fake::answer({0x8E, 1, 2, 3, 4}); }, 0x6000000Eu},
        {"request failed", [] { fake::answer_error(5); }, VTL_ERR_IOCTL},
        {"handler stopped", [] { fake::answer_handler_result(16, {0x00, 1, 2, 3, 4}); }, VTL_ERR_IOCTL},
    };
    // Device open, no configuration run: the FIFO is still read, and there is
    // no transfer step.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        c.reply();
        uint16_t code = 0xEEEE, parameter = 0xDDDD;
        EXPECT_EQ(TN_READ_EVT(&code, &parameter), c.status);
        EXPECT_EQ(codes(), std::vector<uint32_t>{DCMD_FIP_R_EVT});
        EXPECT_EQ(code, 0xEEEE);
        EXPECT_EQ(parameter, 0xDDDD);
    }
    fake::reset();
    fake::answer(event_reply(0x0400, 1));
    EXPECT_EQ(TN_READ_EVT(nullptr, nullptr), 0u) << "outputs may be null";
    // No configuration was loaded, so not even the successful read above ran the transfer step.
    EXPECT_TRUE(transfer_calls.empty());
}

// ---------------------------------------------------------------------------
// Received messages.

TEST_F(Ops, ReadMsgKeepsThePayloadOfTheConfiguredMessage)
{
    load();
    fake::answer(message_reply(5, 0x0102, 3, 0x0304, 5, 0x10));
    fake::answer(message_reply(3, 0x0102, 3, 0x0304, 5, 0x40));
    FIP_MSG_FRAME frame;
    ASSERT_EQ(TN_READ_MSG(&frame), 0u);
    // The control bytes arrive as 00 10 and are turned into host order, as the length is.
    EXPECT_EQ(frame.control, 0x0010);
    EXPECT_EQ(frame.length, 5);
    EXPECT_EQ(msg_ctx(1)->data_length, 5);
    EXPECT_EQ(Bytes(msg_ctx(1)->data, msg_ctx(1)->data + 5), (Bytes{0x10, 0x11, 0x12, 0x13, 0x14}));

    // A second message on the same addresses replaces the first.
    ASSERT_EQ(TN_READ_MSG(&frame), 0u);
    EXPECT_EQ(msg_ctx(1)->data_length, 3);
    // The shorter message overwrites three bytes and leaves 13 14 from the first one behind it.
    // Bytes at data_length and beyond mean nothing.
    EXPECT_EQ(Bytes(msg_ctx(1)->data, msg_ctx(1)->data + 5), (Bytes{0x40, 0x41, 0x42, 0x13, 0x14}));
    EXPECT_EQ(codes(), (std::vector<uint32_t>{DCMD_FIP_R_MSG, DCMD_FIP_R_MSG}));
    EXPECT_TRUE(transfer_calls.empty()) << "not a file transfer message";
}

// A difference in one field is enough to miss: here the source segment is 6 where the configured
// message has 5. The caller still gets the frame, and the call succeeds.
TEST_F(Ops, ReadMsgWithoutMatchKeepsNothing)
{
    load();
    fake::answer(message_reply(7, 0x0102, 3, 0x0304, 6, 0x20));
    FIP_MSG_FRAME frame;
    ASSERT_EQ(TN_READ_MSG(&frame), 0u);
    EXPECT_EQ(frame.length, 7) << "host order, data bytes";
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&frame);
    EXPECT_EQ(Bytes(b + 4, b + 10), (Bytes{0x01, 0x02, 3, 0x03, 0x04, 6})) << "addresses as received";
    EXPECT_EQ(frame.data[0], 0x20);
    for (uint16_t i = 0; i < getTLSNbMessagesCtx(); ++i)
        EXPECT_EQ(msg_ctx(i)->data_length, 0);
}

// The frame's length is passed on as received, even when it is larger than the data area. Code
// that copies from the frame has to limit it itself, as the kept payload does here.
TEST_F(Ops, ReadMsgBoundsTheKeptPayload)
{
    load();
    fake::answer(message_reply(300, 0x8427, 0, 0x8426, 0, 0));
    FIP_MSG_FRAME frame;
    ASSERT_EQ(TN_READ_MSG(&frame), 0u);
    EXPECT_EQ(frame.length, 300);
    EXPECT_EQ(msg_ctx(0)->data_length, 256);
    // With a fill of 0 each byte equals its index, so this checks that the last of the 256 bytes
    // was copied.
    EXPECT_EQ(msg_ctx(0)->data[255], 255);
}

TEST_F(Ops, ReadMsgFailures)
{
    // Device open, no configuration: nothing read.
    FIP_MSG_FRAME frame;
    // Unlike TN_READ_EVT, this call needs a configuration and not just an open device.
    EXPECT_EQ(TN_READ_MSG(&frame), VTL_ERR_FCA_THREAD_STORAGE);
    EXPECT_TRUE(fake::requests.empty());

    load();
    // Refused before the request, since reading takes the message out of the FIFO.
    EXPECT_EQ(TN_READ_MSG(nullptr), VTL_ERR_TN_NULL_POINTER);
    EXPECT_TRUE(fake::requests.empty()) << "no message taken from the FIFO and lost";

    fake::answer({0x8B});
    EXPECT_EQ(TN_READ_MSG(&frame), VTL_ERR_FIPCODE_RECEIVE_FIFO_EMPTY);
    fake::answer_error(5);
    EXPECT_EQ(TN_READ_MSG(&frame), VTL_ERR_IOCTL);
    for (uint16_t i = 0; i < getTLSNbMessagesCtx(); ++i)
        EXPECT_EQ(msg_ctx(i)->data_length, 0);
}

// A match with the message configured with 0x80 goes on to the transfer step, in addition to being
// kept like any other payload.
TEST_F(Ops, ReadMsgHandsFileTransferChunksOn)
{
    load();
    fake::answer(message_reply(12, 0x0A0B, 1, 0x0C0D, 2, 0));
    FIP_MSG_FRAME frame;
    ASSERT_EQ(TN_READ_MSG(&frame), 0u);
    ASSERT_EQ(transfer_calls.size(), 1u);
    EXPECT_TRUE(transfer_calls[0].received);
    // The step receives the entry of the message table itself and not a copy.
    EXPECT_EQ(transfer_calls[0].msg, msg_ctx(2));
    EXPECT_EQ(msg_ctx(2)->data_length, 12);
}

}  // namespace
