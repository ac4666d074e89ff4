// Per-thread context block: defaults, round trips, clears, set-up across
// threads and repeated set-ups.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <tarnova/conf.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include "support/child_process.h"

#include <atomic>
#include <chrono>

// Counts the deletions of thread-specific keys in this process (the library's
// among them) and passes each on.
namespace {
// Atomic because set-ups run on several threads. It counts every deletion in the process, the
// tests' own included, so a test must compare two readings taken around the calls it watches
// instead of expecting a fixed total.
std::atomic<unsigned> key_deletions{0};
}

// C linkage gives this definition the very name of the system's function, so calls that are
// resolved at load time reach it first. With a C++ name it would be an unrelated function and the
// counter would stay at 0.
extern "C" int pthread_key_delete(pthread_key_t key)
{
    using delete_fn = int (*)(pthread_key_t);
    // RTLD_NEXT looks for the symbol in the objects after this one. An ordinary lookup could find
    // this function again and recurse without end. The static is initialised once, even when two
    // threads make the first call together.
    static delete_fn next = reinterpret_cast<delete_fn>(dlsym(RTLD_NEXT, "pthread_key_delete"));
    // Counted before the real call, so a deletion that the system refuses counts too.
    key_deletions.fetch_add(1);
    return next(key);
}

namespace {

// The status the tests expect from a setter that has nowhere to write: the thread has no block,
// the record is absent, the index is at or past the count, or the array pointer is null.
constexpr uint32_t kStorageError = VTL_ERR_FCA_THREAD_STORAGE;

// A configuration allocated the way the readers allocate one.
FIP_USERCONF *make_user_conf(uint16_t nb_vars, uint16_t nb_msgs, uint16_t nb_tags)
{
    // Each record and array is a heap allocation of its own, because the clears under test free
    // them one at a time. calloc leaves all fields 0, which is what the tests rely on for elements
    // they did not write.
    auto *conf = static_cast<FIP_USERCONF *>(calloc(1, sizeof(FIP_USERCONF)));
    conf->this_station = static_cast<FIP_STATION *>(calloc(1, sizeof(FIP_STATION)));
    conf->arbiter = static_cast<FIP_ARBITER *>(calloc(1, sizeof(FIP_ARBITER)));
    // The two programs get different lengths, 2 and 1 instructions, and the counts match the
    // arrays allocated beside them.
    conf->arbiter->nb_ba_1_instructions = 2;
    conf->arbiter->ba_1_instructions = static_cast<FIP_BA_INSTRUCTION *>(calloc(2, sizeof(FIP_BA_INSTRUCTION)));
    conf->arbiter->nb_ba_2_instructions = 1;
    conf->arbiter->ba_2_instructions = static_cast<FIP_BA_INSTRUCTION *>(calloc(1, sizeof(FIP_BA_INSTRUCTION)));
    conf->nb_variables = nb_vars;
    // With a count of 0 the pointer keeps the null from the outer calloc; calloc(0, ...) might
    // return a non-null pointer instead. make_user_conf(2, 2, 0) therefore has two variables, two
    // messages and a null tags pointer, which the round-trip test counts on.
    if (nb_vars)
        conf->variables = static_cast<FIP_USERVAR *>(calloc(nb_vars, sizeof(FIP_USERVAR)));
    conf->nb_messages = nb_msgs;
    if (nb_msgs)
        conf->messages = static_cast<FIP_USERMSG *>(calloc(nb_msgs, sizeof(FIP_USERMSG)));
    conf->nb_tags = nb_tags;
    if (nb_tags)
        conf->tags = static_cast<FIP_USERTAG *>(calloc(nb_tags, sizeof(FIP_USERTAG)));
    return conf;
}

// A zero-filled table of n 16-bit words, so words(4) is 8 bytes. The caller hands it to a layout
// record or program record, and it is then freed through that record's clears.
uint16_t *words(size_t n)
{
    return static_cast<uint16_t *>(calloc(n, sizeof(uint16_t)));
}

// A program record with four buffers, each allocated separately so that one can be cleared while
// the others stay. Their sizes all differ (10, 4, 12 and 6 words).
FIP_BA_APPLICATION_PROG *make_ba_prog()
{
    auto *prog = static_cast<FIP_BA_APPLICATION_PROG *>(calloc(1, sizeof(FIP_BA_APPLICATION_PROG)));
    prog->mac1_program = words(10);
    prog->mac1_antidup = words(4);
    prog->mac2_program = words(12);
    prog->mac2_antidup = words(6);
    return prog;
}

// Runs fn on a thread of its own (a thread that never set up a context).
void on_fresh_thread(const std::function<void()> &fn)
{
    // The join means that everything fn did is complete before the caller's next check, so fn may
    // capture locals by reference. An ASSERT that fails inside fn only leaves fn; the test that
    // called this function carries on.
    std::thread t(fn);
    t.join();
}

// One row of a table of getters. Results are widened to 64 bits so that counts, small fields and
// pointers can share one comparison, and the name tells the rows apart in a failure message.
struct Getter {
    const char *name;
    std::function<uint64_t()> get;
    // The expected answer when there is nothing to read. A getter that answers -1 does so as an
    // unsigned 32-bit number, so its fallback is 0xFFFFFFFF and not a 64-bit value with all bits
    // set.
    uint64_t fallback;
};

// Turns a pointer into a number for the getter tables; null becomes 0, the fallback given for the
// pointer getters.
uint64_t ptr(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// Getters whose default is the same with no block and with an empty block.
std::vector<Getter> shared_defaults()
{
    // Element getters are asked for index 0, which is already past the end when there is no
    // configuration. The device getters are left out because their answers differ:
    // getTLSDeviceType gives 14 without a block but 0 with an empty one. Running this table must
    // not create a user configuration or a context, which the empty-block test checks afterwards.
    return {
        {"getTLSFipUserConf", [] { return ptr(getTLSFipUserConf()); }, 0},
        {"getTLSThisStation", [] { return ptr(getTLSThisStation()); }, 0},
        {"getTLSSpeed", [] { return getTLSSpeed(); }, 0},
        {"getTLSTSlot", [] { return getTLSTSlot(); }, 0},
        {"getTLSSilence", [] { return getTLSSilence(); }, 0},
        {"getTLSTurnAround", [] { return getTLSTurnAround(); }, 0},
        {"getTLSFrameType", [] { return getTLSFrameType(); }, 0},
        {"getTLSIsArbiter", [] { return getTLSIsArbiter(); }, 0},
        {"getTLSArbiter", [] { return ptr(getTLSArbiter()); }, 0},
        {"getTLSNbVariables", [] { return getTLSNbVariables(); }, 0},
        {"getTLSVariables", [] { return ptr(getTLSVariables()); }, 0},
        {"getTLSNbMessages", [] { return getTLSNbMessages(); }, 0},
        {"getTLSMessages", [] { return ptr(getTLSMessages()); }, 0},
        {"getTLSNbTags", [] { return getTLSNbTags(); }, 0},
        {"getTLSTags", [] { return ptr(getTLSTags()); }, 0},
        {"getTLSThisStationSubscriberNumber", [] { return getTLSThisStationSubscriberNumber(); }, 0xFFFFFFFFu},
        {"getTLSThisStationSubscriberName", [] { return ptr(getTLSThisStationSubscriberName()); }, 0},
        {"getTLSBaMaxSubscriberNumber", [] { return getTLSBaMaxSubscriberNumber(); }, 0},
        {"getTLSBaPriority", [] { return getTLSBaPriority(); }, 0},
        {"getTLSBaMaxPriority", [] { return getTLSBaMaxPriority(); }, 0},
        {"getTLSBaOptimization", [] { return getTLSBaOptimization(); }, 0},
        {"getTLSNbBa1Instructions", [] { return getTLSNbBa1Instructions(); }, 0},
        {"getTLSBa1Instructions", [] { return ptr(getTLSBa1Instructions()); }, 0},
        {"getTLSNbBa2Instructions", [] { return getTLSNbBa2Instructions(); }, 0},
        {"getTLSBa2Instructions", [] { return ptr(getTLSBa2Instructions()); }, 0},
        {"getTLSUVarIdentifier", [] { return getTLSUVarIdentifier(0); }, 0},
        {"getTLSUVarPdu", [] { return getTLSUVarPdu(0); }, 0},
        {"getTLSUVarLength", [] { return getTLSUVarLength(0); }, 0},
        {"getTLSUVarType", [] { return getTLSUVarType(0); }, 0},
        {"getTLSUVarRefreshmentType", [] { return getTLSUVarRefreshmentType(0); }, 0},
        {"getTLSUVarRefreshmentPeriod", [] { return getTLSUVarRefreshmentPeriod(0); }, 0},
        {"getTLSUVarPromptitudeType", [] { return getTLSUVarPromptitudeType(0); }, 0},
        {"getTLSUVarPromptitudePeriod", [] { return getTLSUVarPromptitudePeriod(0); }, 0},
        {"getTLSUVarMsgChannel", [] { return getTLSUVarMsgChannel(0); }, 0xFFFFFFFFu},
        {"getTLSUVarMessagesService", [] { return getTLSUVarMessagesService(0); }, 0},
        {"getTLSUMsgType", [] { return getTLSUMsgType(0); }, 0},
        {"getTLSUMsgChannel", [] { return getTLSUMsgChannel(0); }, 0},
        {"getTLSUMsgAcknowledgment", [] { return getTLSUMsgAcknowledgment(0); }, 0},
        {"getTLSUMsgDestinationIdentifier", [] { return getTLSUMsgDestinationIdentifier(0); }, 0},
        {"getTLSUMsgDestinationSegment", [] { return getTLSUMsgDestinationSegment(0); }, 0},
        {"getTLSUMsgSourceIdentifier", [] { return getTLSUMsgSourceIdentifier(0); }, 0},
        {"getTLSUMsgSourceSegment", [] { return getTLSUMsgSourceSegment(0); }, 0},
        {"getTLSUTagName", [] { return ptr(getTLSUTagName(0)); }, 0},
        {"getTLSUTagId", [] { return getTLSUTagId(0); }, 0},
        {"getTLSUTagTypeName", [] { return ptr(getTLSUTagTypeName(0)); }, 0},
        {"getTLSUTagTypeId", [] { return getTLSUTagTypeId(0); }, 0},
        {"getTLSUTagAccessRights", [] { return getTLSUTagAccessRights(0); }, 0},
        {"getTLSUTagDescription", [] { return ptr(getTLSUTagDescription(0)); }, 0},
        {"getTLSUTagIdentifier", [] { return getTLSUTagIdentifier(0); }, 0},
        {"getTLSUTagStartBit", [] { return getTLSUTagStartBit(0); }, 0},
        {"getTLSUTagStopBit", [] { return getTLSUTagStopBit(0); }, 0},
        {"getTLSUTagEndianness", [] { return getTLSUTagEndianness(0); }, 0xFFFFFFFFu},
        {"getTLSFipContext", [] { return ptr(getTLSFipContext()); }, 0},
        {"getTLSNbVariablesCtx", [] { return getTLSNbVariablesCtx(); }, 0},
        {"getTLSVariablesCtx", [] { return ptr(getTLSVariablesCtx()); }, 0},
        {"getTLSNbMessagesCtx", [] { return getTLSNbMessagesCtx(); }, 0},
        {"getTLSMessagesCtx", [] { return ptr(getTLSMessagesCtx()); }, 0},
        {"getTLSNbTagsCtx", [] { return getTLSNbTagsCtx(); }, 0},
        {"getTLSTagsCtx", [] { return ptr(getTLSTagsCtx()); }, 0},
    };
}

// Getters of the get-or-create records; all null (0) with no block.
std::vector<Getter> layout_getters()
{
    // The answers are also 0 with an empty block, but for another reason: the layout record then
    // comes into being zero-filled, so its table pointers are null. Running this table on a thread
    // that has a block therefore changes the block.
    return {
        {"getTLSNetworkConf", [] { return ptr(getTLSNetworkConf()); }, 0},
        {"getTLSFrameDescriptorTable", [] { return ptr(getTLSFrameDescriptorTable()); }, 0},
        {"getTLSVariableDescriptorTable", [] { return ptr(getTLSVariableDescriptorTable()); }, 0},
        {"getTLSMessagingSegmentTable", [] { return ptr(getTLSMessagingSegmentTable()); }, 0},
        {"getTLSMessagingFifoReception", [] { return ptr(getTLSMessagingFifoReception()); }, 0},
        {"getTLSMessagingFifoEmission", [] { return ptr(getTLSMessagingFifoEmission()); }, 0},
        {"getTLSBaTestpAntidup", [] { return ptr(getTLSBaTestpAntidup()); }, 0},
        {"getTLSFifoBa", [] { return ptr(getTLSFifoBa()); }, 0},
        {"getTLSBaApplicationProg", [] { return ptr(getTLSBaApplicationProg()); }, 0},
    };
}

// Uses EXPECT, so one wrong getter does not hide the ones after it. Calling a getter can create
// its record, which makes the place of this call within a test matter.
void expect_defaults(const std::vector<Getter> &getters)
{
    for (const Getter &g : getters)
        EXPECT_EQ(g.get(), g.fallback) << g.name;
}

// A setter with its arguments already bound, so that a whole family can be run in a loop and only
// the status looked at.
struct Setter {
    const char *name;
    std::function<uint32_t()> set;
};

// Setters of the user configuration, its elements and the whole records.
std::vector<Setter> user_setters()
{
    // The arguments carry no meaning, since these rows are run only where a refusal is expected:
    // on a thread without a block, and on a block without a user configuration. On a filled
    // configuration the null pointers would replace the records it owns.
    return {
        {"setTLSThisStation", [] { return setTLSThisStation(nullptr); }},
        {"setTLSSpeed", [] { return setTLSSpeed(1); }},
        {"setTLSTSlot", [] { return setTLSTSlot(1); }},
        {"setTLSSilence", [] { return setTLSSilence(1); }},
        {"setTLSTurnAround", [] { return setTLSTurnAround(1); }},
        {"setTLSFrameType", [] { return setTLSFrameType(1); }},
        {"setTLSIsArbiter", [] { return setTLSIsArbiter(1); }},
        {"setTLSArbiter", [] { return setTLSArbiter(nullptr); }},
        {"setTLSNbVariables", [] { return setTLSNbVariables(1); }},
        {"setTLSVariables", [] { return setTLSVariables(nullptr); }},
        {"setTLSNbMessages", [] { return setTLSNbMessages(1); }},
        {"setTLSMessages", [] { return setTLSMessages(nullptr); }},
        {"setTLSTags", [] { return setTLSTags(nullptr); }},
        {"setTLSThisStationSubscriberNumber", [] { return setTLSThisStationSubscriberNumber(1); }},
        {"setTLSBaMaxSubscriberNumber", [] { return setTLSBaMaxSubscriberNumber(1); }},
        {"setTLSBaPriority", [] { return setTLSBaPriority(1); }},
        {"setTLSBaMaxPriority", [] { return setTLSBaMaxPriority(1); }},
        {"setTLSBaOptimization", [] { return setTLSBaOptimization(1); }},
        {"setTLSNbBa1Instructions", [] { return setTLSNbBa1Instructions(1); }},
        {"setTLSBa1Instructions", [] { return setTLSBa1Instructions(nullptr); }},
        {"setTLSNbBa2Instructions", [] { return setTLSNbBa2Instructions(1); }},
        {"setTLSBa2Instructions", [] { return setTLSBa2Instructions(nullptr); }},
        {"setTLSUVarIdentifier", [] { return setTLSUVarIdentifier(0, 1); }},
        {"setTLSUVarPdu", [] { return setTLSUVarPdu(0, 1); }},
        {"setTLSUVarLength", [] { return setTLSUVarLength(0, 1); }},
        {"setTLSUVarType", [] { return setTLSUVarType(0, 1); }},
        {"setTLSUVarRefreshmentType", [] { return setTLSUVarRefreshmentType(0, 1); }},
        {"setTLSUVarRefreshmentPeriod", [] { return setTLSUVarRefreshmentPeriod(0, 1); }},
        {"setTLSUVarPromptitudeType", [] { return setTLSUVarPromptitudeType(0, 1); }},
        {"setTLSUVarPromptitudePeriod", [] { return setTLSUVarPromptitudePeriod(0, 1); }},
        {"setTLSUVarMsgChannel", [] { return setTLSUVarMsgChannel(0, 1); }},
        {"setTLSUVarMessagesService", [] { return setTLSUVarMessagesService(0, 1); }},
        {"setTLSUMsgType", [] { return setTLSUMsgType(0, 1); }},
        {"setTLSUMsgChannel", [] { return setTLSUMsgChannel(0, 1); }},
        {"setTLSUMsgAcknowledgment", [] { return setTLSUMsgAcknowledgment(0, 1); }},
        {"setTLSUMsgDestinationIdentifier", [] { return setTLSUMsgDestinationIdentifier(0, 1); }},
        {"setTLSUMsgDestinationSegment", [] { return setTLSUMsgDestinationSegment(0, 1); }},
        {"setTLSUMsgSourceIdentifier", [] { return setTLSUMsgSourceIdentifier(0, 1); }},
        {"setTLSUMsgSourceSegment", [] { return setTLSUMsgSourceSegment(0, 1); }},
    };
}

// Setters that need only a block (whole records) or a get-or-create record.
std::vector<Setter> block_setters()
{
    // Meant for a thread without a block only. With an empty block such setters succeed, for
    // instance setTLSDeviceType, which creates the device record it needs, so these rows cannot be
    // reused for the empty-block refusals.
    return {
        {"setTLSFipDeviceConf", [] { return setTLSFipDeviceConf(nullptr); }},
        {"setTLSFipUserConf", [] { return setTLSFipUserConf(nullptr); }},
        {"setTLSFipCodeConf", [] { return setTLSFipCodeConf(nullptr); }},
        {"setTLSFipContext", [] { return setTLSFipContext(nullptr); }},
        {"setTLSDeviceType", [] { return setTLSDeviceType(1); }},
        {"setTLSDeviceIndex", [] { return setTLSDeviceIndex(1); }},
        {"setTLSDeviceIsUsed", [] { return setTLSDeviceIsUsed(1); }},
        {"setTLSDeviceHandle", [] { return setTLSDeviceHandle(1); }},
        {"setTLSNetworkConf", [] { return setTLSNetworkConf(nullptr); }},
        {"setTLSFrameDescriptorTable", [] { return setTLSFrameDescriptorTable(nullptr); }},
        {"setTLSVariableDescriptorTable", [] { return setTLSVariableDescriptorTable(nullptr); }},
        {"setTLSMessagingSegmentTable", [] { return setTLSMessagingSegmentTable(nullptr); }},
        {"setTLSMessagingFifoReception", [] { return setTLSMessagingFifoReception(nullptr); }},
        {"setTLSMessagingFifoEmission", [] { return setTLSMessagingFifoEmission(nullptr); }},
        {"setTLSBaTestpAntidup", [] { return setTLSBaTestpAntidup(nullptr); }},
        {"setTLSFifoBa", [] { return setTLSFifoBa(nullptr); }},
        {"setTLSBaApplicationProg", [] { return setTLSBaApplicationProg(nullptr); }},
    };
}

// Called one after the other on a thread without a block, where each must return without touching
// anything. There is no status to compare: a clear that followed a null pointer would show as a
// crash.
void (*const kAllClears[])(void) = {
    clearTLSFipDeviceConf, clearTLSThisStation, clearTLSVariables, clearTLSMessages,
    clearTLSTags, clearTLSBa1Instructions, clearTLSBa2Instructions, clearTLSArbiter,
    clearTLSFipUserConf, clearTLSNetworkConf, clearTLSFrameDescriptorTable,
    clearTLSVariableDescriptorTable, clearTLSMessagingSegmentTable, clearTLSMessagingFifoReception,
    clearTLSMessagingFifoEmission, clearTLSBaTestpAntidup, clearTLSFifoBa, clearTLSBaMac1Program,
    clearTLSBaMac2Program, clearTLSBaMac1Antidup, clearTLSBaMac2Antidup, clearTLSBaApplicationProg,
    clearTLSFipCodeConf, clearTLSFipContext, clearTLSFipCodeAccess,
};

// Every test starts with a fresh block on the test's thread and frees it.
class TlsTest : public ::testing::Test {
protected:
    // Runs on the same thread as the test body, which matters because the block belongs to the
    // thread that set it up. If the set-up fails, the fatal assertion keeps the test body from
    // running.
    void SetUp() override { ASSERT_EQ(initTLS(), 0u); }
    // Also runs when a test left early through an ASSERT. A test may have lost its block to
    // another thread's set-up by then; the clear finds nothing to do in that case.
    void TearDown() override { clearTLSFipCodeAccess(); }
};

// A plain TEST and not the fixture, since the fixture would give the thread a block first. The
// fresh thread makes the result independent of what earlier tests did on the main thread.
TEST(TlsNoBlock, GettersAnswerDefaultsSettersRefuseClearsDoNothing)
{
    on_fresh_thread([] {
        EXPECT_EQ(getTLSFipCodeAccess(), nullptr);
        expect_defaults(shared_defaults());
        expect_defaults(layout_getters());
        EXPECT_EQ(getTLSFipDeviceConf(), nullptr);
        EXPECT_EQ(getTLSFipCodeConf(), nullptr);
        // 14 is the answer for "no block", while a device record that was just created gives 0.
        // Other tests use this difference to see whether a thread still has its block.
        EXPECT_EQ(getTLSDeviceType(), 14u);
        EXPECT_EQ(getTLSDeviceIndex(), 0u);
        EXPECT_EQ(getTLSDeviceIsUsed(), 0u);
        EXPECT_EQ(getTLSDeviceHandle(), 0xFFFFFFFFu);
        for (const Setter &s : user_setters())
            EXPECT_EQ(s.set(), kStorageError) << s.name;
        for (const Setter &s : block_setters())
            EXPECT_EQ(s.set(), kStorageError) << s.name;
        for (auto clear : kAllClears)
            clear();
        // Neither the refused setters nor the clears may have created a block along the way.
        EXPECT_EQ(getTLSFipCodeAccess(), nullptr);
    });
}

TEST_F(TlsTest, EmptyBlockAnswersDefaultsAndCreatesOnlyTheGetOrCreateRecords)
{
    // The test keeps the block's address and looks at its fields directly. Going through the
    // accessors would disturb the result, because some of them create the record they are asked
    // about.
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->fipdevice_conf, nullptr);
    EXPECT_EQ(block->fipuser_conf, nullptr);
    EXPECT_EQ(block->fipcode_conf, nullptr);
    EXPECT_EQ(block->fip_context, nullptr);

    expect_defaults(shared_defaults());
    // A block alone is not enough for these setters: they need a user configuration that somebody
    // has stored. Unlike the device and layout records, it must not appear by itself, hence the
    // null checks after the loop.
    for (const Setter &s : user_setters())
        EXPECT_EQ(s.set(), kStorageError) << s.name;
    EXPECT_EQ(block->fipuser_conf, nullptr);
    EXPECT_EQ(block->fip_context, nullptr);

    // The device record appears on first use: type 0, no descriptor.
    EXPECT_EQ(getTLSDeviceType(), 0u);
    ASSERT_NE(block->fipdevice_conf, nullptr);
    EXPECT_EQ(getTLSDeviceHandle(), 0xFFFFFFFFu);
    // The expected image of a new device record: zero everywhere except the handle. 0 is a valid
    // descriptor number, so "none" has to be 0xFFFFFFFF, which is -1 in 32 bits. The whole record
    // is compared, so a field filled by mistake shows even if it has no getter here.
    FIP_DEVICECONF zero_but_handle{};
    zero_but_handle.device_handle = 0xFFFFFFFFu;
    EXPECT_EQ(memcmp(block->fipdevice_conf, &zero_but_handle, sizeof(FIP_DEVICECONF)), 0);

    // The layout record too, zero-filled, with no table built.
    expect_defaults(layout_getters());
    ASSERT_NE(block->fipcode_conf, nullptr);
    FIPCODE_CONF zero{};
    EXPECT_EQ(memcmp(block->fipcode_conf, &zero, sizeof(FIPCODE_CONF)), 0);
}

TEST_F(TlsTest, SettersAndGettersRoundTrip)
{
    // Two variables and two messages: the cases below write mostly to index 1, the last valid
    // element, and index 0 is there to show a write that ignored the index. There are no tags, so
    // the original tags pointer is null.
    ASSERT_EQ(setTLSFipUserConf(make_user_conf(2, 2, 0)), 0u);
    struct Case {
        const char *name;
        std::function<uint32_t()> set;
        std::function<uint64_t()> get;
        uint64_t expected;
    };
    // Expected values are what the field keeps, not always what was passed. The device index keeps
    // one byte: 0x0102 goes in and 2 comes back. The subscriber number is read as a signed byte:
    // 0x80 is -128, which returns as 0xFFFFFF80. The counts are set to the lengths really
    // allocated, since the element accessors check their index against them.
    const Case cases[] = {
        {"DeviceType", [] { return setTLSDeviceType(7); }, [] { return getTLSDeviceType(); }, 7},
        {"DeviceIndex low byte", [] { return setTLSDeviceIndex(0x0102); }, [] { return getTLSDeviceIndex(); }, 2},
        {"DeviceIsUsed", [] { return setTLSDeviceIsUsed(1); }, [] { return getTLSDeviceIsUsed(); }, 1},
        {"DeviceHandle", [] { return setTLSDeviceHandle(42); }, [] { return getTLSDeviceHandle(); }, 42},
        {"Speed", [] { return setTLSSpeed(3); }, [] { return getTLSSpeed(); }, 3},
        {"TSlot", [] { return setTLSTSlot(2); }, [] { return getTLSTSlot(); }, 2},
        {"Silence", [] { return setTLSSilence(100); }, [] { return getTLSSilence(); }, 100},
        {"TurnAround", [] { return setTLSTurnAround(50); }, [] { return getTLSTurnAround(); }, 50},
        {"FrameType", [] { return setTLSFrameType(1); }, [] { return getTLSFrameType(); }, 1},
        {"IsArbiter", [] { return setTLSIsArbiter(1); }, [] { return getTLSIsArbiter(); }, 1},
        {"NbVariables", [] { return setTLSNbVariables(2); }, [] { return getTLSNbVariables(); }, 2},
        {"NbMessages", [] { return setTLSNbMessages(2); }, [] { return getTLSNbMessages(); }, 2},
        {"SubscriberNumber small", [] { return setTLSThisStationSubscriberNumber(5); },
         [] { return getTLSThisStationSubscriberNumber(); }, 5},
        {"SubscriberNumber sign-extended", [] { return setTLSThisStationSubscriberNumber(0x80); },
         [] { return getTLSThisStationSubscriberNumber(); }, 0xFFFFFF80u},
        {"BaMaxSubscriberNumber", [] { return setTLSBaMaxSubscriberNumber(255); },
         [] { return getTLSBaMaxSubscriberNumber(); }, 255},
        {"BaPriority", [] { return setTLSBaPriority(3); }, [] { return getTLSBaPriority(); }, 3},
        {"BaMaxPriority", [] { return setTLSBaMaxPriority(9); }, [] { return getTLSBaMaxPriority(); }, 9},
        {"BaOptimization", [] { return setTLSBaOptimization(2); }, [] { return getTLSBaOptimization(); }, 2},
        {"NbBa1Instructions", [] { return setTLSNbBa1Instructions(2); }, [] { return getTLSNbBa1Instructions(); }, 2},
        {"NbBa2Instructions", [] { return setTLSNbBa2Instructions(1); }, [] { return getTLSNbBa2Instructions(); }, 1},
        {"UVarIdentifier", [] { return setTLSUVarIdentifier(1, 0x1234); }, [] { return getTLSUVarIdentifier(1); }, 0x1234},
        {"UVarPdu", [] { return setTLSUVarPdu(1, 0x40); }, [] { return getTLSUVarPdu(1); }, 0x40},
        {"UVarLength", [] { return setTLSUVarLength(1, 126); }, [] { return getTLSUVarLength(1); }, 126},
        {"UVarType", [] { return setTLSUVarType(1, 1); }, [] { return getTLSUVarType(1); }, 1},
        {"UVarRefreshmentType", [] { return setTLSUVarRefreshmentType(1, 2); },
         [] { return getTLSUVarRefreshmentType(1); }, 2},
        {"UVarRefreshmentPeriod", [] { return setTLSUVarRefreshmentPeriod(1, 65535); },
         [] { return getTLSUVarRefreshmentPeriod(1); }, 65535},
        {"UVarPromptitudeType", [] { return setTLSUVarPromptitudeType(1, 1); },
         [] { return getTLSUVarPromptitudeType(1); }, 1},
        {"UVarPromptitudePeriod", [] { return setTLSUVarPromptitudePeriod(1, 300); },
         [] { return getTLSUVarPromptitudePeriod(1); }, 300},
        {"UVarMsgChannel", [] { return setTLSUVarMsgChannel(1, 8); }, [] { return getTLSUVarMsgChannel(1); }, 8},
        {"UVarMsgChannel none", [] { return setTLSUVarMsgChannel(0, -1); },
         [] { return getTLSUVarMsgChannel(0); }, 0xFFFFFFFFu},
        {"UVarMessagesService", [] { return setTLSUVarMessagesService(1, 0x43); },
         [] { return getTLSUVarMessagesService(1); }, 0x43},
        {"UMsgType", [] { return setTLSUMsgType(1, 0x81); }, [] { return getTLSUMsgType(1); }, 0x81},
        {"UMsgChannel", [] { return setTLSUMsgChannel(1, 8); }, [] { return getTLSUMsgChannel(1); }, 8},
        {"UMsgAcknowledgment", [] { return setTLSUMsgAcknowledgment(1, 1); },
         [] { return getTLSUMsgAcknowledgment(1); }, 1},
        {"UMsgDestinationIdentifier", [] { return setTLSUMsgDestinationIdentifier(1, 0xABCD); },
         [] { return getTLSUMsgDestinationIdentifier(1); }, 0xABCD},
        {"UMsgDestinationSegment", [] { return setTLSUMsgDestinationSegment(1, 7); },
         [] { return getTLSUMsgDestinationSegment(1); }, 7},
        {"UMsgSourceIdentifier", [] { return setTLSUMsgSourceIdentifier(1, 0x0102); },
         [] { return getTLSUMsgSourceIdentifier(1); }, 0x0102},
        {"UMsgSourceSegment", [] { return setTLSUMsgSourceSegment(1, 9); },
         [] { return getTLSUMsgSourceSegment(1); }, 9},
    };
    // Each value is read back right after it was set, and later rows work on the same
    // configuration, so a row that changed a count would affect the element rows that follow it.
    for (const Case &c : cases) {
        EXPECT_EQ(c.set(), 0u) << c.name;
        EXPECT_EQ(c.get(), c.expected) << c.name;
    }
    // The element setters wrote only their own element.
    EXPECT_EQ(getTLSUVarIdentifier(0), 0u);
    EXPECT_EQ(getTLSUMsgType(0), 0u);

    // Pointer fields: the setters store what they are given.
    struct PtrCase {
        // Values travel as void pointers so that records of different types fit in one table. Each
        // row casts back to the type it started from, so the value at the same position in the
        // array below must be of that type.
        const char *name;
        std::function<uint32_t(void *)> set;
        std::function<void *()> get;
    };
    // These stand-alone records live on the stack and must never reach a clear, which would hand
    // them to free. They are in the block only until the original pointers are put back.
    FIP_STATION station{};
    FIP_ARBITER arb{};
    FIP_USERVAR vars[1]{};
    FIP_USERMSG msgs[1]{};
    FIP_USERTAG tags[1]{};
    FIP_BA_INSTRUCTION ba1[1]{};
    FIP_BA_INSTRUCTION ba2[1]{};
    // The original pointers are saved because a setter only overwrites the field. The test relies
    // on it not freeing the record it replaces: the same pointers are stored again below and must
    // still be valid.
    FIP_USERCONF *conf = getTLSFipUserConf();
    FIP_STATION *own_station = conf->this_station;
    FIP_ARBITER *own_arbiter = conf->arbiter;
    FIP_USERVAR *own_vars = conf->variables;
    FIP_USERMSG *own_msgs = conf->messages;
    FIP_BA_INSTRUCTION *own_ba1 = own_arbiter->ba_1_instructions;
    FIP_BA_INSTRUCTION *own_ba2 = own_arbiter->ba_2_instructions;
    // The instruction rows come first, while the configuration's own arbiter is still in place;
    // after the Arbiter row they would write into the stack record arb. The restoring loop runs
    // backwards for the same reason: the own arbiter returns first and then gets its two
    // instruction arrays back.
    const PtrCase ptr_cases[] = {
        {"Ba1Instructions", [](void *p) { return setTLSBa1Instructions(static_cast<FIP_BA_INSTRUCTION *>(p)); },
         [] { return static_cast<void *>(getTLSBa1Instructions()); }},
        {"Ba2Instructions", [](void *p) { return setTLSBa2Instructions(static_cast<FIP_BA_INSTRUCTION *>(p)); },
         [] { return static_cast<void *>(getTLSBa2Instructions()); }},
        {"ThisStation", [](void *p) { return setTLSThisStation(static_cast<FIP_STATION *>(p)); },
         [] { return static_cast<void *>(getTLSThisStation()); }},
        {"Arbiter", [](void *p) { return setTLSArbiter(static_cast<FIP_ARBITER *>(p)); },
         [] { return static_cast<void *>(getTLSArbiter()); }},
        {"Variables", [](void *p) { return setTLSVariables(static_cast<FIP_USERVAR *>(p)); },
         [] { return static_cast<void *>(getTLSVariables()); }},
        {"Messages", [](void *p) { return setTLSMessages(static_cast<FIP_USERMSG *>(p)); },
         [] { return static_cast<void *>(getTLSMessages()); }},
        {"Tags", [](void *p) { return setTLSTags(static_cast<FIP_USERTAG *>(p)); },
         [] { return static_cast<void *>(getTLSTags()); }},
    };
    // This array and the next one run in step with the rows above: position 0 is the first
    // instruction array and position 6 the tags. A row that is added or moved needs the same
    // change in both.
    void *values[] = {ba1, ba2, &station, &arb, vars, msgs, tags};
    void *originals[] = {own_ba1, own_ba2, own_station, own_arbiter, own_vars, own_msgs, nullptr};
    for (size_t i = 0; i < std::size(ptr_cases); ++i) {
        EXPECT_EQ(ptr_cases[i].set(values[i]), 0u) << ptr_cases[i].name;
        EXPECT_EQ(ptr_cases[i].get(), values[i]) << ptr_cases[i].name;
    }
    // Put the owned records back before the configuration is freed.
    for (size_t i = std::size(ptr_cases); i-- > 0;)
        EXPECT_EQ(ptr_cases[i].set(originals[i]), 0u) << ptr_cases[i].name;

    // Layout tables through their setters.
    uint16_t *table = words(4);
    // Nothing in this test has asked for the layout record yet, so the setter has to create it.
    // From here on the table belongs to that record and must not be freed by the test.
    EXPECT_EQ(setTLSFrameDescriptorTable(table), 0u);
    EXPECT_EQ(getTLSFrameDescriptorTable(), table);
    EXPECT_EQ(getTLSFipCodeConf()->frame_descriptor_table, table);
    FIP_BA_APPLICATION_PROG *prog = make_ba_prog();
    EXPECT_EQ(setTLSBaApplicationProg(prog), 0u);
    EXPECT_EQ(getTLSBaApplicationProg(), prog);
}

TEST_F(TlsTest, ElementAccessorsStopAtTheCountAndAtANullArray)
{
    // Three different counts, so that a check against the wrong one shows: index 2 is valid for
    // the variables but already equal to the count of the messages.
    ASSERT_EQ(setTLSFipUserConf(make_user_conf(3, 2, 1)), 0u);
    FIP_USERCONF *conf = getTLSFipUserConf();
    // The fields are written directly and not through the setters, so the getters are checked on
    // their own.
    conf->variables[2].length = 8;
    conf->messages[1].type = 1;
    conf->tags[0].endianness = 0xFF;

    EXPECT_EQ(getTLSUVarLength(2), 8u);
    EXPECT_EQ(getTLSUVarLength(3), 0u);                  // index equal to the count
    // The array has elements 0 to 2. A setter that compared with "greater than" instead of "at or
    // above" would accept index 3 and write behind the allocation.
    EXPECT_EQ(setTLSUVarLength(3, 9), kStorageError);
    EXPECT_EQ(getTLSUMsgType(2), 0u);
    EXPECT_EQ(setTLSUMsgType(2, 1), kStorageError);
    // The stored byte 0xFF is read as a signed value, -1, and widened to 0xFFFFFFFF. That equals
    // the default for a missing tag, so a caller cannot tell the two apart from this answer alone.
    EXPECT_EQ(getTLSUTagEndianness(0), 0xFFFFFFFFu);     // -1 stored by the reader
    EXPECT_EQ(getTLSUTagEndianness(1), 0xFFFFFFFFu);     // default
    conf->tags[0].endianness = 1;
    EXPECT_EQ(getTLSUTagEndianness(0), 1u);

    // Nothing was written past the arrays.
    EXPECT_EQ(conf->variables[2].length, 8u);
    EXPECT_EQ(conf->messages[1].type, 1u);

    // After clearTLSVariables the count stays, every element answers its default.
    clearTLSVariables();
    // Because the count survives the clear, the index check alone is not enough: index 2 is still
    // below 3. The accessors must also test the array pointer, and the next checks would crash if
    // they did not.
    EXPECT_EQ(getTLSNbVariables(), 3u);
    EXPECT_EQ(getTLSVariables(), nullptr);
    EXPECT_EQ(getTLSUVarLength(2), 0u);
    EXPECT_EQ(getTLSUVarMsgChannel(0), 0xFFFFFFFFu);
    EXPECT_EQ(setTLSUVarLength(0, 1), kStorageError);
}

TEST_F(TlsTest, TagGettersReadTheirElement)
{
    // Two tags, with only the second one filled. A getter that ignored its index would read zeros
    // from tag 0 and fail.
    ASSERT_EQ(setTLSFipUserConf(make_user_conf(0, 0, 2)), 0u);
    FIP_USERTAG &tag = getTLSFipUserConf()->tags[1];
    strcpy(tag.tag_name, "pump");
    tag.tag_id = 12;
    strcpy(tag.type_name, "UInt16");
    tag.type_id = 4;
    tag.access_rights = 1;
    strcpy(tag.description, "speed of the pump");
    tag.identifier = 0x0500;
    tag.start_bit = 16;
    tag.stop_bit = 31;
    // 0 is a telling value here: the default for endianness is 0xFFFFFFFF, so an answer of 0
    // proves that the element was read.
    tag.endianness = 0;

    EXPECT_STREQ(getTLSUTagName(1), "pump");
    // Compares addresses, not texts. The getter returns a pointer into the tag record, so a
    // caller's pointer is valid only as long as the tags are.
    EXPECT_EQ(getTLSUTagName(1), tag.tag_name);          // the text inside the record
    EXPECT_EQ(getTLSUTagId(1), 12u);
    EXPECT_STREQ(getTLSUTagTypeName(1), "UInt16");
    EXPECT_EQ(getTLSUTagTypeId(1), 4u);
    EXPECT_EQ(getTLSUTagAccessRights(1), 1u);
    EXPECT_STREQ(getTLSUTagDescription(1), "speed of the pump");
    EXPECT_EQ(getTLSUTagIdentifier(1), 0x0500u);
    EXPECT_EQ(getTLSUTagStartBit(1), 16u);
    EXPECT_EQ(getTLSUTagStopBit(1), 31u);
    EXPECT_EQ(getTLSUTagEndianness(1), 0u);
    EXPECT_EQ(getTLSNbTags(), 2u);

    strcpy(getTLSFipUserConf()->this_station->subscriber_name, "station 0");
    EXPECT_EQ(getTLSThisStationSubscriberName(), getTLSFipUserConf()->this_station->subscriber_name);
}

// The clears free their record and reset exactly their pointer; a second call
// finds nothing to free (a double free would show under the sanitizers).
TEST_F(TlsTest, ClearsFreeOnceAndLeaveTheDefaultsBehind)
{
    ASSERT_EQ(setTLSFipUserConf(make_user_conf(2, 1, 1)), 0u);
    FIP_USERCONF *conf = getTLSFipUserConf();
    // Kept for the first row below, which looks inside the arbiter. Once clearTLSArbiter has run
    // the pointer is stale, so rows after it may test only conf->arbiter.
    FIP_ARBITER *arb = conf->arbiter;

    struct Case {
        const char *name;
        void (*clear)(void);
        std::function<bool()> cleared;
    };
    // Row order matters. The instruction row reads through arb and must come before the arbiter is
    // freed. The arbiter is cleared while it still holds its second instruction array, and
    // clearTLSBa2Instructions then runs with no arbiter at all, where it has to notice the null
    // pointer. Counts are expected to stay: nb_messages is still 1 after its array is gone.
    const Case user_cases[] = {
        {"clearTLSBa1Instructions", clearTLSBa1Instructions,
         [&] { return arb->ba_1_instructions == nullptr && arb->ba_2_instructions != nullptr; }},
        {"clearTLSThisStation", clearTLSThisStation,
         [&] { return conf->this_station == nullptr && getTLSThisStationSubscriberNumber() == 0xFFFFFFFFu; }},
        {"clearTLSMessages", clearTLSMessages,
         [&] { return conf->messages == nullptr && conf->nb_messages == 1 && getTLSUMsgType(0) == 0; }},
        {"clearTLSTags", clearTLSTags, [&] { return conf->tags == nullptr && getTLSUTagName(0) == nullptr; }},
        {"clearTLSArbiter", clearTLSArbiter, [&] { return conf->arbiter == nullptr && getTLSBaPriority() == 0; }},
        {"clearTLSBa2Instructions after the arbiter", clearTLSBa2Instructions,
         [&] { return conf->arbiter == nullptr; }},
        {"clearTLSVariables", clearTLSVariables,
         [&] { return conf->variables == nullptr && conf->nb_variables == 2; }},
    };
    for (const Case &c : user_cases) {
        c.clear();
        EXPECT_TRUE(c.cleared()) << c.name;
        c.clear();
        EXPECT_TRUE(c.cleared()) << c.name << " (again)";
    }
    // By now the station, arbiter and arrays are already gone while some counts are still above 0,
    // so this clear has to go by the pointers. The call after the check runs with no configuration
    // at all.
    clearTLSFipUserConf();
    EXPECT_EQ(getTLSFipUserConf(), nullptr);
    clearTLSFipUserConf();

    // Layout record: each table clear frees its own table only.
    FIPCODE_CONF *code = getTLSFipCodeConf();
    // The record did not exist before this test asked for it; the getter creates it. The tables
    // that follow are stored straight into its fields and become its property.
    ASSERT_NE(code, nullptr);
    code->network_conf = words(FIP_NETWORK_CONF_WORDS);
    code->frame_descriptor_table = words(32);
    code->variable_descriptor_table = words(64);
    code->messaging_segment_table = words(FIP_MSG_SEGMENT_TABLE_WORDS);
    code->messaging_fifo_reception = words(FIP_MSG_FIFO_WORDS);
    code->messaging_fifo_emission = words(FIP_MSG_EMISSION_CHANNELS * FIP_MSG_FIFO_WORDS);
    code->ba_testp_antidup = words(FIP_BA_TESTP_ANTIDUP_WORDS);
    code->fifo_ba = words(FIP_BA_FIFOS * FIP_MSG_FIFO_WORDS);
    code->ba_application_prog = make_ba_prog();
    // Saved so that the program's fields can be inspected after single buffers were cleared. It is
    // valid until clearTLSBaApplicationProg frees the record.
    FIP_BA_APPLICATION_PROG *prog = code->ba_application_prog;

    struct TableCase {
        const char *name;
        void (*clear)(void);
        // The address of the record's field, not a copy of its value, so the check reads what the
        // clear left there. The record that holds the field must outlive the loop.
        uint16_t *const *field;
    };
    const TableCase table_cases[] = {
        {"clearTLSBaMac1Program", clearTLSBaMac1Program, &prog->mac1_program},
        {"clearTLSBaMac2Antidup", clearTLSBaMac2Antidup, &prog->mac2_antidup},
        {"clearTLSNetworkConf", clearTLSNetworkConf, &code->network_conf},
        {"clearTLSMessagingFifoEmission", clearTLSMessagingFifoEmission, &code->messaging_fifo_emission},
        {"clearTLSFifoBa", clearTLSFifoBa, &code->fifo_ba},
    };
    for (const TableCase &c : table_cases) {
        c.clear();
        EXPECT_EQ(*c.field, nullptr) << c.name;
        c.clear();
    }
    // One program buffer alone leaves the others and the record.
    EXPECT_EQ(code->ba_application_prog, prog);
    EXPECT_NE(prog->mac2_program, nullptr);
    EXPECT_NE(prog->mac1_antidup, nullptr);
    EXPECT_NE(code->frame_descriptor_table, nullptr);
    EXPECT_NE(code->messaging_segment_table, nullptr);

    // Two of the four program buffers are already null at this point and two are still allocated,
    // so the clear meets both kinds.
    clearTLSBaApplicationProg();
    EXPECT_EQ(code->ba_application_prog, nullptr);
    EXPECT_EQ(getTLSBaApplicationProg(), nullptr);
    clearTLSBaMac2Program();    // no record: nothing to do
    clearTLSBaApplicationProg();

    clearTLSFipCodeConf();
    // Looks at the block's field directly: getTLSFipCodeConf() would create a new record and so
    // could never show that the old one is gone. The device record is checked the same way below.
    EXPECT_EQ(getTLSFipCodeAccess()->fipcode_conf, nullptr);
    clearTLSFipCodeConf();

    // This read is there for its side effect as well: it creates the device record, so that the
    // following clear has something to free.
    EXPECT_EQ(getTLSDeviceHandle(), 0xFFFFFFFFu);
    clearTLSFipDeviceConf();
    EXPECT_EQ(getTLSFipCodeAccess()->fipdevice_conf, nullptr);
    clearTLSFipDeviceConf();
}

// A pipe whose write end is held as a stream: the read end sees end of file
// once the stream is closed.
struct StreamProbe {
    int read_fd = -1;
    // The stream passes to the transfer that receives it, and the context clear is expected to
    // close it. The probe itself closes only the read end.
    FILE *stream = nullptr;
    StreamProbe()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            read_fd = fds[0];
            // fdopen takes over the write descriptor, so closing the stream also closes the pipe's
            // one write end.
            stream = fdopen(fds[1], "w");
        }
    }
    ~StreamProbe()
    {
        if (read_fd >= 0)
            close(read_fd);
    }
    bool closed() const
    {
        int flags = fcntl(read_fd, F_GETFL);
        // Without O_NONBLOCK the read would wait forever while the stream is open and nothing was
        // written. With it there are two outcomes of interest: read gives -1 while a writer exists
        // (not closed) and 0 at end of file (closed).
        fcntl(read_fd, F_SETFL, flags | O_NONBLOCK);
        char c;
        return read(read_fd, &c, 1) == 0;
    }
};

// Builds a context over conf, which needs at least two messages and one tag because messages 0 and
// 1 and tag 0 are filled by index. The context owns its arrays, values and transfers, and takes
// over transfer_file; the conf pointers in its entries are borrowed.
FIP_CONTEXT *make_context(FIP_USERCONF *conf, FILE *transfer_file)
{
    auto *ctx = static_cast<FIP_CONTEXT *>(calloc(1, sizeof(FIP_CONTEXT)));
    ctx->nb_variables_ctx = conf->nb_variables;
    ctx->variables_ctx = static_cast<FIP_VAR_CTX *>(calloc(conf->nb_variables, sizeof(FIP_VAR_CTX)));
    for (uint16_t i = 0; i < conf->nb_variables; ++i) {
        // Points into the configuration's own array, with no copy. The configuration must
        // therefore stay in place as long as the context uses it, and clearing the context must
        // not free what these pointers lead to.
        ctx->variables_ctx[i].conf = &conf->variables[i];
        ctx->variables_ctx[i].value = static_cast<uint8_t *>(calloc(1, 8));
    }
    ctx->nb_messages_ctx = conf->nb_messages;
    ctx->messages_ctx = static_cast<FIP_MSG_CTX *>(calloc(conf->nb_messages, sizeof(FIP_MSG_CTX)));
    for (uint16_t i = 0; i < conf->nb_messages; ++i) {
        ctx->messages_ctx[i].conf = &conf->messages[i];
        ctx->messages_ctx[i].data = static_cast<uint8_t *>(calloc(1, FIP_MSG_DATA_SIZE));
    }
    // Message 0 emits files and has one running; message 1 receives them.
    auto *emit = static_cast<FIP_FILE_TRANSFER *>(calloc(1, sizeof(FIP_FILE_TRANSFER)));
    // This transfer has everything a running one holds: a frame buffer, an open stream and the
    // in-progress mark. The receiving one below has neither frame nor file, so the clear also
    // meets null members.
    emit->frame = static_cast<FIP_MSG_FRAME *>(calloc(1, sizeof(FIP_MSG_FRAME)));
    emit->file = transfer_file;
    emit->in_progress = 1;
    ctx->messages_ctx[0].file_transfer = emit;
    ctx->messages_ctx[1].file_transfer = static_cast<FIP_FILE_TRANSFER *>(calloc(1, sizeof(FIP_FILE_TRANSFER)));
    // An alias into messages_ctx and not an allocation of its own; freeing it separately would
    // release memory that belongs to the array.
    ctx->current_emission = &ctx->messages_ctx[0];
    ctx->nb_tags_ctx = conf->nb_tags;
    ctx->tags_ctx = static_cast<FIP_TAG_CTX *>(calloc(conf->nb_tags, sizeof(FIP_TAG_CTX)));
    for (uint16_t i = 0; i < conf->nb_tags; ++i)
        ctx->tags_ctx[i].conf = &conf->tags[i];
    ctx->tags_ctx[0].value = static_cast<uint8_t *>(calloc(1, 4));   // tag 1 has no cache
    return ctx;
}

TEST_F(TlsTest, ContextClearFreesEveryEntryAndClosesARunningTransfer)
{
    // With three messages, the last one has no transfer record at all, next to one that is running
    // and one that is idle. The second tag has no value buffer. The clear thus meets present and
    // absent members side by side.
    ASSERT_EQ(setTLSFipUserConf(make_user_conf(2, 3, 2)), 0u);
    StreamProbe probe;
    ASSERT_NE(probe.stream, nullptr);
    FIP_CONTEXT *ctx = make_context(getTLSFipUserConf(), probe.stream);
    ASSERT_EQ(setTLSFipContext(ctx), 0u);

    EXPECT_EQ(getTLSFipContext(), ctx);
    EXPECT_EQ(getTLSNbVariablesCtx(), 2u);
    // (packed fields are copied out before they are compared)
    FIP_VAR_CTX *variables = ctx->variables_ctx;
    FIP_MSG_CTX *messages = ctx->messages_ctx;
    FIP_TAG_CTX *tags = ctx->tags_ctx;
    EXPECT_EQ(getTLSVariablesCtx(), variables);
    EXPECT_EQ(getTLSNbMessagesCtx(), 3u);
    EXPECT_EQ(getTLSMessagesCtx(), messages);
    EXPECT_EQ(getTLSNbTagsCtx(), 2u);
    EXPECT_EQ(getTLSTagsCtx(), tags);
    // The stream has to be open at this point, otherwise finding it closed after the clear would
    // prove nothing.
    EXPECT_FALSE(probe.closed());

    // Frees the context that was handed over above; ctx and the three array pointers taken from it
    // are stale from here on.
    clearTLSFipContext();
    EXPECT_EQ(getTLSFipContext(), nullptr);
    EXPECT_EQ(getTLSNbMessagesCtx(), 0u);
    EXPECT_TRUE(probe.closed());
    // The configuration the entries pointed into is untouched.
    EXPECT_EQ(getTLSNbMessages(), 3u);
    clearTLSFipContext();
}

TEST_F(TlsTest, SecondSetUpOnTheSameThreadFreesTheRecordsAndKeepsTheDescriptor)
{
    // Any descriptor that is really open will do in place of the board's: the test only asks
    // whether it is still open after the second set-up.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setTLSDeviceHandle(static_cast<uint32_t>(fd)), 0u);
    ASSERT_EQ(setTLSFipUserConf(make_user_conf(1, 2, 1)), 0u);
    // Creates the layout record and gives it a table, so that all four kinds of record are present
    // when the second set-up runs.
    getTLSFipCodeConf()->network_conf = words(FIP_NETWORK_CONF_WORDS);
    StreamProbe probe;
    ASSERT_EQ(setTLSFipContext(make_context(getTLSFipUserConf(), probe.stream)), 0u);

    // The same thread sets up again with a filled block. Afterwards it must have a block with no
    // records, and the old records must have been freed properly and not merely dropped; the
    // closed stream is the visible sign of that.
    ASSERT_EQ(initTLS(), 0u);
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->fipdevice_conf, nullptr);
    EXPECT_EQ(block->fipuser_conf, nullptr);
    EXPECT_EQ(block->fipcode_conf, nullptr);
    EXPECT_EQ(block->fip_context, nullptr);
    EXPECT_TRUE(probe.closed());
    // F_GETFD fails with -1 only for a descriptor that is not open, so any other result means the
    // set-up left it alone. The test then closes it itself.
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the set-up must not close the board's descriptor";
    close(fd);
}

// Frees a block the library can no longer reach (left under a superseded key).
void free_orphan(FIPCODEACCESS_TLS *block)
{
    // Releases the device record, the user configuration and the block, and nothing else. It suits
    // only blocks that never got a layout record or a context, which holds for its callers here.
    // It bypasses the accessors because they answer "no block" for such an orphan.
    free(block->fipdevice_conf);
    free_fipuserconf(block->fipuser_conf);
    free(block);
}

TEST_F(TlsTest, SetUpOnASecondThreadLeavesTheFirstWithoutContext)
{
    ASSERT_EQ(setTLSDeviceType(3), 0u);
    ASSERT_EQ(setTLSFipUserConf(make_user_conf(1, 0, 0)), 0u);
    ASSERT_EQ(setTLSSpeed(2), 0u);
    // Saved while the block can still be reached. After the other thread's set-up the getter
    // answers null, and this pointer is the one way left to inspect and free the records.
    FIPCODEACCESS_TLS *first = getTLSFipCodeAccess();

    on_fresh_thread([] {
        ASSERT_EQ(initTLS(), 0u);
        EXPECT_EQ(setTLSDeviceType(5), 0u);
        EXPECT_EQ(getTLSDeviceType(), 5u);
        // A new block starts empty; the user configuration of the first thread must not show
        // through on this one.
        EXPECT_EQ(getTLSFipUserConf(), nullptr);
        clearTLSFipCodeAccess();
    });

    // The first thread's accessors now answer as for a thread without a block.
    EXPECT_EQ(getTLSFipCodeAccess(), nullptr);
    EXPECT_EQ(getTLSFipDeviceConf(), nullptr);
    EXPECT_EQ(getTLSDeviceType(), 14u);
    EXPECT_EQ(getTLSDeviceHandle(), 0xFFFFFFFFu);
    expect_defaults(shared_defaults());
    EXPECT_EQ(setTLSSpeed(1), kStorageError);
    EXPECT_EQ(setTLSDeviceType(1), kStorageError);
    // Its records are untouched, and the library cannot free them any more.
    EXPECT_EQ(first->fipdevice_conf->device_type, 3u);
    EXPECT_EQ(first->fipuser_conf->speed, 2u);
    free_orphan(first);

    // The first thread can set up a context again.
    ASSERT_EQ(initTLS(), 0u);
    // 0 comes from a new, empty device record. The old value 3 would mean the orphan was picked up
    // again, and 14 that the thread had no block.
    EXPECT_EQ(getTLSDeviceType(), 0u);
}

TEST_F(TlsTest, FiveThousandSetUpsInOneProcessAllSucceed)
{
    // Far more rounds than a process has thread-specific keys (1024 with glibc on Linux), so a
    // set-up that used up a key each time would fail long before the end. Each round fills the
    // block, which gives the next set-up records to free.
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(initTLS(), 0u) << "set-up " << i;
        ASSERT_EQ(setTLSDeviceHandle(static_cast<uint32_t>(i)), 0u);
        ASSERT_EQ(setTLSFipUserConf(make_user_conf(1, 1, 1)), 0u);
    }
    // The last round stored 4999, so the block seen here is the newest one.
    EXPECT_EQ(getTLSDeviceHandle(), 4999u);
    // Keys do not pile up: the process can still create one of its own.
    pthread_key_t key;
    ASSERT_EQ(pthread_key_create(&key, nullptr), 0);
    // This call goes through the counting replacement at the top as well, which is why the counter
    // is only ever compared as a difference.
    pthread_key_delete(key);
}

// Takes every thread-specific key the process has left; gives them back on
// destruction.
struct KeyHog {
    std::vector<pthread_key_t> keys;
    KeyHog()
    {
        pthread_key_t key;
        // The loop normally ends when the system reports that no key is left. The bound of 100000
        // merely keeps it finite on a system that sets no such limit.
        while (keys.size() < 100000 && pthread_key_create(&key, nullptr) == 0)
            keys.push_back(key);
    }
    ~KeyHog()
    {
        // These deletions are counted too, so a test that watches key_deletions must do its
        // comparison before the KeyHog goes out of scope.
        for (pthread_key_t key : keys)
            pthread_key_delete(key);
    }
};

// The first set-up of a process creates the one key; when none is left it
// fails with the key service's error and leaves no block. It runs in a fresh
// process of this program, where nothing has set up a context yet.
TEST(TlsFreshProcess, FirstSetUpWithoutAFreeKeyFailsAndLeavesNoBlock)
{
    // The environment variable tells the two roles apart. The first process does not find it and
    // starts the program again with it set; the second finds it and runs the checks, which also
    // keeps it from starting a third.
    static const char kFresh[] = "TARNOVA_TLS_FRESH_PROCESS";
    if (getenv(kFresh) == nullptr) {
        pid_t pid = tarnova_test::fork_child();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv(kFresh, "1", 1);
            // A fork alone would not do, because the child inherits a key that earlier tests
            // created; exec starts with clean memory. The filter limits the new process to this
            // test, since any fixture test before it would create the key. The cast is needed
            // because a variadic call must end in a null of pointer type.
            execl("/proc/self/exe", "tls_fresh", "--gtest_filter=TlsFreshProcess.*", static_cast<char *>(nullptr));
            // Reached only when exec failed. _exit leaves without running the copied test
            // program's exit handlers, and 127 makes the parent's check fail.
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A crash of the fresh process by signal fails here; failed checks appear as a non-zero
        // exit status on the next line.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the fresh process's checks failed (see its output above)";
        return;
    }
    EXPECT_EQ(getTLSFipCodeAccess(), nullptr);
    {
        // The inner scope decides when the keys come back: the KeyHog releases them at the closing
        // brace, before the set-up that is meant to succeed.
        KeyHog hog;
        // EAGAIN is what pthread_key_create returns when no key is left, and initTLS is expected
        // to pass that number on unchanged.
        EXPECT_EQ(initTLS(), static_cast<uint32_t>(EAGAIN));
        EXPECT_EQ(getTLSFipCodeAccess(), nullptr);
        EXPECT_EQ(getTLSDeviceType(), 14u);
        EXPECT_EQ(setTLSSpeed(1), kStorageError);
    }
    // A failed first attempt must not be remembered as final: with keys available again the same
    // call succeeds. The test is not on the fixture, so it frees the block itself.
    ASSERT_EQ(initTLS(), 0u);
    EXPECT_NE(getTLSFipCodeAccess(), nullptr);
    clearTLSFipCodeAccess();
}

// Once the process has its key, a set-up needs no new one and deletes none
// (another thread may be reading the key at that moment), however many
// set-ups follow and on whichever threads: with every other key taken they
// all succeed, each superseding the blocks of the other threads.
TEST_F(TlsTest, SetUpsNeitherCreateNorDeleteKeys)
{
    // Created after the fixture's set-up, so the library already has its key and all others are
    // taken. A set-up that wanted another key would now fail with an error.
    KeyHog hog;
    // Read once the KeyHog exists and compared while it is still alive, so its own deletions fall
    // outside the measured stretch.
    const unsigned deletions = key_deletions.load();
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(initTLS(), 0u) << i;
        ASSERT_EQ(setTLSDeviceType(3), 0u);
        // Each round ends with this block superseded by the other thread, so its address must be
        // taken now to check and free it afterwards; the next set-up cannot reach it to do so.
        FIPCODEACCESS_TLS *mine = getTLSFipCodeAccess();
        on_fresh_thread([] {
            ASSERT_EQ(initTLS(), 0u);
            EXPECT_EQ(getTLSDeviceType(), 0u);
            clearTLSFipCodeAccess();
        });
        EXPECT_EQ(getTLSFipCodeAccess(), nullptr) << "superseded by the other thread's set-up";
        EXPECT_EQ(mine->fipdevice_conf->device_type, 3u);
        free_orphan(mine);
    }
    EXPECT_EQ(key_deletions.load(), deletions);
    ASSERT_EQ(initTLS(), 0u);
}

// A block of an older generation reads as no block while its thread keeps
// running, and is never touched by the set-ups of others: a thread that
// reads its context all along sees its records until it is superseded, then
// none, and its records stay as they were.
TEST_F(TlsTest, SupersededBlockReadsAsNoneWhileItsThreadRuns)
{
    FIPCODEACCESS_TLS *mine = getTLSFipCodeAccess();   // superseded by the reader's set-up
    // Only this flag is shared while both threads run. The three plain variables below are written
    // by the reader and looked at after the join, which orders the accesses, so they need no
    // atomics.
    std::atomic<bool> ready{false};
    FIPCODEACCESS_TLS *orphan = nullptr;
    uint32_t other = 0;      // a reading that was neither its own value nor "no block"
    bool superseded = false;
    std::thread reader([&] {
        // On a failure the flag is raised all the same, as the main thread would otherwise spin
        // forever. orphan then stays null, which the check after the join reports.
        if (initTLS() != 0 || setTLSDeviceType(7) != 0) {
            ready = true;
            return;
        }
        orphan = getTLSFipCodeAccess();
        ready = true;
        // Reads its context all along, for at most 10 s.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The time limit matters only if the block is never superseded: the loop then ends by
        // itself, superseded stays false and the test fails instead of hanging.
        while (std::chrono::steady_clock::now() < end) {
            uint32_t type = getTLSDeviceType();
            // 14 means the thread no longer has a block. The other accessors must agree at once:
            // the block reads as null and a setter is refused.
            if (type == 14u) {
                superseded = getTLSFipCodeAccess() == nullptr && setTLSDeviceType(1) == kStorageError;
                break;
            }
            if (type != 7u)
                other = type;
        }
    });
    // The reader's block must exist before this thread sets up again. In the opposite order the
    // reader's block would be the newest and would never be superseded.
    while (!ready.load()) {
    }
    ASSERT_EQ(initTLS(), 0u);   // supersedes the reader's block
    reader.join();
    EXPECT_TRUE(superseded) << "the reader kept seeing its block";
    EXPECT_EQ(other, 0u);
    ASSERT_NE(orphan, nullptr);
    // The reader has ended without clearing anything, yet its record can still be read with the
    // value 7. Neither the set-up nor the end of the thread freed it, so the test has to.
    EXPECT_EQ(orphan->fipdevice_conf->device_type, 7u) << "the superseded block is left as it was";
    free_orphan(orphan);
    free_orphan(mine);
    // The other block freed just above was this thread's first one; the block from its second
    // set-up is still current and is left to TearDown.
    EXPECT_NE(getTLSFipCodeAccess(), nullptr);
}

}  // namespace
