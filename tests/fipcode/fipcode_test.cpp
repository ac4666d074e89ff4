// The FIPCODE command layer against canned driver replies: requests on the wire,
// argument and context checks, status mapping and the post-processing of the
// reads.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <tarnova/fipcode.h>
#include <tarnova/install.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>

#include "fake_devctl.h"

namespace {

using Bytes = std::vector<uint8_t>;

// No such descriptor is opened: the fake devctl() only records the number, and the tests check
// that it arrives unchanged.
constexpr uint32_t kFd = 7;
// The one status for a request that did not complete, whether devctl() returned an error or the
// handler result was not zero.
constexpr uint32_t kTransferFailed = 0x30009000u;

// Little-endian u16 as two bytes.
Bytes le16(uint16_t v) { return {uint8_t(v & 0xFF), uint8_t(v >> 8)}; }

// Joins the parts of a request or reply in order; an empty part adds nothing.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Gives each test a usable device in the calling thread's context, but no configuration. Tests
// that need variables or a network block add them with use_variables() and use_network().
class FipCode : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake's queues are globals, so requests and unused replies of an earlier test would
        // otherwise show up here.
        fake::reset();
        ASSERT_EQ(initTLS(), 0u);
        ASSERT_EQ(setTLSDeviceType(2), 0u);
        ASSERT_EQ(setTLSDeviceHandle(kFd), 0u);
    }
    // Drops the context together with the configurations a test put into it, so the next initTLS()
    // starts afresh.
    void TearDown() override { clearTLSFipCodeAccess(); }

    // A station configuration whose variables carry these refreshment and
    // promptitude types (element i belongs to access key 11 + i).
    void use_variables(std::vector<std::pair<uint8_t, uint8_t>> types, uint8_t speed = 1,
                       uint8_t t_slot = 0)
    {
        // Zeroed memory, so fields not set below read as 0. The block is handed to the context,
        // and the tests do not free it themselves.
        FIP_USERCONF *conf = static_cast<FIP_USERCONF *>(calloc(1, sizeof(FIP_USERCONF)));
        conf->speed = speed;
        conf->t_slot = t_slot;
        conf->nb_variables = (uint16_t)types.size();
        // One element more than is counted, so that an empty list still asks for a block of
        // nonzero size.
        conf->variables = static_cast<FIP_USERVAR *>(calloc(types.size() + 1, sizeof(FIP_USERVAR)));
        for (size_t i = 0; i < types.size(); i++) {
            conf->variables[i].refreshment_type = types[i].first;
            conf->variables[i].promptitude_type = types[i].second;
        }
        ASSERT_EQ(setTLSFipUserConf(conf), 0u);
    }

    // A loaded configuration: the network block with FIP_Redundancy set as given.
    void use_network(uint16_t redundancy = 0)
    {
        FIPCODE_CONF *code = getTLSFipCodeConf();
        ASSERT_NE(code, nullptr);
        uint16_t *network = static_cast<uint16_t *>(calloc(FIP_NETWORK_CONF_WORDS, sizeof(uint16_t)));
        // This word decides whether FIP_GET_MEDIUM sends a second request: with 0 it also reads
        // the FIELDUAL register, with 1 it keeps the controller's word.
        network[13] = redundancy;
        ASSERT_EQ(setTLSNetworkConf(network), 0u);
    }

    // Gives a recorded request, or an empty one with a test failure if there are too few, so a
    // missing request does not index past the vector. The reference holds only until the next
    // request or reset.
    const fake::Request &request(size_t i = 0)
    {
        static const fake::Request none{};
        // ADD_FAILURE is used because the ASSERT macros return without a value and so do not fit a
        // function that returns something.
        if (i >= fake::requests.size()) {
            ADD_FAILURE() << "request " << i << " was not sent";
            return none;
        }
        return fake::requests[i];
    }
};

// Runs f on a thread that has no context.
void without_context(const std::function<void()> &f)
{
    // The context belongs to a thread, so a new one starts without any. Joining before the return
    // keeps the caller's locals, captured by reference in f, alive while it runs.
    std::thread t(f);
    t.join();
}

// ---------------------------------------------------------------------------
// What each function puts on the wire.

struct Sent {
    // One call with the code and the bytes it must produce; the buffer size is not listed because
    // it follows from the code.
    const char *name;
    std::function<uint32_t()> call;
    uint32_t code;
    Bytes request;   // the start of the buffer; every later byte must be zero
};

// Checks the wire form of the calls with valid arguments. FIP_GET_MEDIUM and FIP_VALID_MEDIUM are
// not in the table: they need a network block and have their own tests below.
TEST_F(FipCode, EachFunctionSendsOneRequestOfItsCodeAndSize)
{
    uint8_t page[128];
    // The patterns differ from byte to byte, so a payload copied from the wrong offset or in the
    // wrong order does not match.
    for (int i = 0; i < 128; i++) page[i] = uint8_t(i + 1);
    uint16_t desc[16];
    for (int i = 0; i < 16; i++) desc[i] = uint16_t(0x0102 * (i + 1));
    uint8_t value[126];
    for (int i = 0; i < 126; i++) value[i] = uint8_t(0xF0 - i);
    FIP_MSG_FRAME frame;
    for (size_t i = 0; i < sizeof frame; i++) reinterpret_cast<uint8_t *>(&frame)[i] = uint8_t(i * 7);
    uint8_t status = 0;
    FIP_VAR_VALUE v;
    FIP_VAR_TIME_VALUE tv;
    uint32_t t1, t2, t3, t4;
    uint8_t p, r;
    uint16_t w, count, words[64];
    uint8_t list[70];

    // The expected payloads are the raw bytes of the arguments: descriptor words and message
    // frames go out as they lie in memory, without a byte swap.
    Bytes page_bytes(page, page + 128);
    Bytes desc_bytes(reinterpret_cast<uint8_t *>(desc), reinterpret_cast<uint8_t *>(desc) + 32);
    Bytes value_bytes(value, value + 126);
    Bytes frame_bytes(reinterpret_cast<uint8_t *>(&frame), reinterpret_cast<uint8_t *>(&frame) + 266);

    // Numbers go out low byte first: address 0x12345 becomes 45 23 01 00. Some arguments are
    // translated: any nonzero noise argument becomes 1, so 5 sends 1 0, and the request types 1
    // and 2 of FIP_SEND_APER become 0xC0 and 0xC1. FIP_CHANGE_PARAM_BA puts its 8 bytes into a
    // 10-byte buffer and leaves the last two zero.
    const Sent cases[] = {
        {"START_CIRCUIT", [] { return FIP_START_CIRCUIT(); }, DCMD_FIP_START, {0x00, 0x06}},
        {"VALID_CIRCUIT", [] { return FIP_VALID_CIRCUIT(); }, DCMD_FIP_VALID, {}},
        {"NOISE_MANAGEMENT on", [] { return FIP_NOISE_MANAGEMENT(5); }, DCMD_FIP_NOISE_MANAGEMENT, {1, 0}},
        {"NOISE_MANAGEMENT off", [] { return FIP_NOISE_MANAGEMENT(0); }, DCMD_FIP_NOISE_MANAGEMENT, {0, 0}},
        {"WRITE_PHY last page", [&] { return FIP_WRITE_PHY(0x3FFF, page); }, DCMD_FIP_W_PHY,
         cat({{0xFF, 0x3F}, page_bytes})},
        {"READ_PHY", [&] { return FIP_READ_PHY(0x0102, page); }, DCMD_FIP_R_PHY, {0x02, 0x01}},
        {"WRITE_WORD last address", [] { return FIP_WRITE_WORD(0xFFFFF, 0xBEEF); }, DCMD_FIP_W_WORD,
         {0xFF, 0xFF, 0x0F, 0x00, 0xEF, 0xBE}},
        {"READ_WORD", [&] { return FIP_READ_WORD(0x12345, &w); }, DCMD_FIP_R_WORD, {0x45, 0x23, 0x01, 0}},
        {"WRITE_DESC", [&] { return FIP_WRITE_DESC(0x6000, desc); }, DCMD_FIP_W_DESC,
         cat({{0x00, 0x60, 0, 0}, desc_bytes})},
        {"WRITE_VAR", [&] { return FIP_WRITE_VAR(0x0123, value); }, DCMD_FIP_W_VAR,
         cat({{0x23, 0x01}, value_bytes})},
        {"READ_VAR", [&] { return FIP_READ_VAR(12, &v, &p, &r); }, DCMD_FIP_R_VAR, {12, 0}},
        {"READ_VAR_SVF", [&] { return FIP_READ_VAR_SVF(13, &v, &p, &r); }, DCMD_FIP_R_VAR_SVF, {13, 0}},
        {"READ_VAR_TIME", [&] { return FIP_READ_VAR_TIME(0x1234, &tv, &t1, &t2, &t3, &t4, &p, &r); },
         DCMD_FIP_R_VAR_TIME, {0x34, 0x12}},
        {"READ_LSTPRESENT", [&] { return FIP_READ_LSTPRESENT(list); }, DCMD_FIP_R_LPRESENT, {}},
        {"SEND_APER urgent", [] { return FIP_SEND_APER(0x0203, 1); }, DCMD_FIP_SEND_APER, {0x03, 0x02, 0xC0}},
        {"SEND_APER normal", [] { return FIP_SEND_APER(0x0203, 2); }, DCMD_FIP_SEND_APER, {0x03, 0x02, 0xC1}},
        {"PURGE_APER", [] { return FIP_PURGE_APER(1); }, DCMD_FIP_PURGE_APER, {1}},
        {"READ_EVT", [&] { return FIP_READ_EVT(&w, &w); }, DCMD_FIP_R_EVT, {}},
        {"ACQ_EOC", [] { return FIP_ACQ_EOC(1); }, DCMD_FIP_ACQ_EOC, {1, 0}},
        {"WRITE_MSG", [&] { return FIP_WRITE_MSG(8, &frame, &status); }, DCMD_FIP_W_MSG,
         cat({{8, 0}, frame_bytes})},
        {"WRITE_MSG without frame", [&] { return FIP_WRITE_MSG(3, nullptr, &status); }, DCMD_FIP_W_MSG, {3, 0}},
        {"READ_MSG", [&] { return FIP_READ_MSG(&frame); }, DCMD_FIP_R_MSG, {}},
        {"PURGE_MSG", [&] { return FIP_PURGE_MSG(4, &count, words); }, DCMD_FIP_PURGE_MSG, {4, 0}},
        {"START_BA", [] { return FIP_START_BA(0x0A0B); }, DCMD_FIP_START_BA, {0x0B, 0x0A}},
        {"STOP_BA", [] { return FIP_STOP_BA(); }, DCMD_FIP_STOP_BA, {}},
        {"CONTINUE_BA", [] { return FIP_CONTINUE_BA(0x0C0D); }, DCMD_FIP_CONTINUE_BA, {0x0D, 0x0C}},
        {"CHANGE_MACROCYCLE", [] { return FIP_CHANGE_MACROCYCLE(0x0E0F); }, DCMD_FIP_CHANGE_MAC, {0x0F, 0x0E}},
        {"SYNCHRO_BA", [] { return FIP_SYNCHRO_BA(); }, DCMD_FIP_SYNC_BA, {}},
        {"CHANGE_PARAM_BA", [] { return FIP_CHANGE_PARAM_BA(0x0102030405060708ull); }, DCMD_FIP_CHANGE_PARAM,
         {8, 7, 6, 5, 4, 3, 2, 1, 0, 0}},
    };
    for (const Sent &c : cases) {
        SCOPED_TRACE(c.name);
        // Also empties the script, so each call is answered by a single zero status byte.
        fake::reset();
        // The result is not checked, since that bare reply is no full success for each function:
        // FIP_VALID_CIRCUIT, for one, finds its operational flag clear and reports an error.
        c.call();
        ASSERT_EQ(fake::requests.size(), 1u);
        const fake::Request &req = request();
        EXPECT_EQ(req.fd, (int)kFd);
        EXPECT_EQ(req.code, c.code);
        EXPECT_EQ(req.nbytes, FIP_DCMD_BUFFER_SIZE(c.code));
        EXPECT_TRUE(req.info_given) << "the handler result must be asked for";
        // The expected bytes are padded to the full buffer size, so leftover memory behind a short
        // request would be noticed. For reads this means the whole reply area goes out as zeros.
        Bytes expected = c.request;
        expected.resize(req.nbytes, 0);
        EXPECT_EQ(req.bytes, expected);
    }
}

// ---------------------------------------------------------------------------
// Argument checks, then the context, then the transport.

struct Refused {
    // One call with the status it must return. The list from every_function() leaves the status at
    // 0, because there the calling test knows the expected value.
    const char *name;
    std::function<uint32_t()> call;
    uint32_t status;
};

// The limits are the first values that no longer fit. A page holds 64 words, so the first refused
// address 0x100000 corresponds to the first refused page: 0x100000 / 64 = 0x4000.
TEST_F(FipCode, ArgumentChecksComeBeforeTheDeviceCheck)
{
    uint8_t page[128] = {0};
    uint16_t w = 0, desc[16] = {0};
    const Refused cases[] = {
        {"WRITE_PHY page 0x4000", [&] { return FIP_WRITE_PHY(0x4000, page); }, VTL_ERR_FCA_PAGE_NUMBER},
        {"READ_PHY page 0xFFFF", [&] { return FIP_READ_PHY(0xFFFF, page); }, VTL_ERR_FCA_PAGE_NUMBER},
        {"WRITE_WORD 0x100000", [] { return FIP_WRITE_WORD(0x100000, 1); }, VTL_ERR_FCA_ADDRESS},
        {"READ_WORD 0x100000", [&] { return FIP_READ_WORD(0x100000, &w); }, VTL_ERR_FCA_ADDRESS},
        {"WRITE_DESC 0xFFFFFFFF", [&] { return FIP_WRITE_DESC(0xFFFFFFFF, desc); }, VTL_ERR_FCA_ADDRESS},
        {"ACQ_EOC 2", [] { return FIP_ACQ_EOC(2); }, VTL_ERR_FCA_ACK_EOC},
        {"WRITE_MSG channel 9", [] { return FIP_WRITE_MSG(9, nullptr, nullptr); }, VTL_ERR_FCA_CHANNEL},
        {"PURGE_MSG channel 9", [&] { return FIP_PURGE_MSG(9, &w, nullptr); }, VTL_ERR_FCA_CHANNEL},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        EXPECT_EQ(c.call(), c.status);
        // The same status on a thread without a context shows the order: if the context were
        // looked at first, this call would report missing thread storage instead.
        without_context([&] { EXPECT_EQ(c.call(), c.status); });
        EXPECT_TRUE(fake::requests.empty());
    }
}

// Every function with valid arguments, for the context and transport checks.
std::vector<Refused> every_function()
{
    // Static, because the returned lambdas use these after the function has ended; ordinary locals
    // would be gone by then. The contents are shared by all calls and carry no meaning.
    static uint8_t page[128], list[70], value[126], p, r, status;
    static uint16_t w, words[64], desc[16];
    static uint32_t t;
    static FIP_VAR_VALUE v;
    static FIP_VAR_TIME_VALUE tv;
    static FIP_MSG_FRAME frame;
    static FIP_MEDIUM_STATUS medium;
    // Both FIP_VALID_MEDIUM modes are listed since they take different commands. Key 11 is the
    // first access key of a variable, so the reads fit the configuration that
    // FailedRequestsAndUnfinishedCommandsFail loads.
    return {
        {"START_CIRCUIT", [] { return FIP_START_CIRCUIT(); }, 0},
        {"VALID_CIRCUIT", [] { return FIP_VALID_CIRCUIT(); }, 0},
        {"NOISE_MANAGEMENT", [] { return FIP_NOISE_MANAGEMENT(1); }, 0},
        {"GET_MEDIUM", [] { return FIP_GET_MEDIUM(&medium); }, 0},
        {"VALID_MEDIUM 0", [] { return FIP_VALID_MEDIUM(0, 0x75); }, 0},
        {"VALID_MEDIUM 1", [] { return FIP_VALID_MEDIUM(1, 0x75); }, 0},
        {"WRITE_PHY", [] { return FIP_WRITE_PHY(1, page); }, 0},
        {"READ_PHY", [] { return FIP_READ_PHY(1, page); }, 0},
        {"WRITE_WORD", [] { return FIP_WRITE_WORD(1, 2); }, 0},
        {"READ_WORD", [] { return FIP_READ_WORD(1, &w); }, 0},
        {"WRITE_DESC", [] { return FIP_WRITE_DESC(1, desc); }, 0},
        {"WRITE_VAR", [] { return FIP_WRITE_VAR(11, value); }, 0},
        {"READ_VAR", [] { return FIP_READ_VAR(11, &v, &p, &r); }, 0},
        {"READ_VAR_SVF", [] { return FIP_READ_VAR_SVF(11, &v, &p, &r); }, 0},
        {"READ_VAR_TIME", [] { return FIP_READ_VAR_TIME(11, &tv, &t, &t, &t, &t, &p, &r); }, 0},
        {"READ_LSTPRESENT", [] { return FIP_READ_LSTPRESENT(list); }, 0},
        {"SEND_APER", [] { return FIP_SEND_APER(11, 1); }, 0},
        {"PURGE_APER", [] { return FIP_PURGE_APER(0); }, 0},
        {"READ_EVT", [] { return FIP_READ_EVT(&w, &w); }, 0},
        {"ACQ_EOC", [] { return FIP_ACQ_EOC(0); }, 0},
        {"WRITE_MSG", [] { return FIP_WRITE_MSG(0, &frame, &status); }, 0},
        {"READ_MSG", [] { return FIP_READ_MSG(&frame); }, 0},
        {"PURGE_MSG", [] { return FIP_PURGE_MSG(0, &w, words); }, 0},
        {"START_BA", [] { return FIP_START_BA(0); }, 0},
        {"STOP_BA", [] { return FIP_STOP_BA(); }, 0},
        {"CONTINUE_BA", [] { return FIP_CONTINUE_BA(0); }, 0},
        {"CHANGE_MACROCYCLE", [] { return FIP_CHANGE_MACROCYCLE(0); }, 0},
        {"SYNCHRO_BA", [] { return FIP_SYNCHRO_BA(); }, 0},
        {"CHANGE_PARAM_BA", [] { return FIP_CHANGE_PARAM_BA(0); }, 0},
    };
}

// The self tests return 1 for passed and 0 for failed instead of a status, so they are kept apart
// from every_function().
const std::function<uint8_t()> kSelfTests[] = {FIP_TEST_W_FIFO, FIP_TEST_R_FIFO, FIP_TEST_IRQ,
                                               FIP_TEST_REGISTERS, FIP_TEST_TIMERS};

// Runs all calls in contexts that do not lead to a device. Each must fail with the context's
// status, and none may reach devctl().
TEST_F(FipCode, WithoutUsableDeviceNothingIsSent)
{
    // The medium calls have an error of their own for a missing network block; with one loaded,
    // the state of the device is what decides.
    use_network();
    // A null prepare means that the calls run on a thread without a context. Device type 13 gets
    // past the context check that refuses 14, and fails later with a different status, but still
    // before anything is sent.
    struct Ctx {
        const char *name;
        std::function<void()> prepare;
        uint32_t status;
    } contexts[] = {
        {"no context", nullptr, VTL_ERR_FCA_THREAD_STORAGE},
        {"no descriptor", [] { setTLSDeviceHandle(0xFFFFFFFFu); }, VTL_ERR_FCA_THREAD_STORAGE},
        {"device type 14", [] { setTLSDeviceType(14); }, VTL_ERR_FCA_THREAD_STORAGE},
        {"device type 13", [] { setTLSDeviceType(13); }, VTL_ERR_IOCTL_OUTPUT},
    };
    for (const Ctx &ctx : contexts) {
        SCOPED_TRACE(ctx.name);
        // Undoes what the previous entry changed, so that each context has just one thing wrong
        // with it.
        setTLSDeviceType(2);
        setTLSDeviceHandle(kFd);
        fake::reset();
        auto run = [&] {
            for (const Refused &c : every_function()) {
                SCOPED_TRACE(c.name);
                EXPECT_EQ(c.call(), ctx.status);
            }
            for (const auto &test : kSelfTests) EXPECT_EQ(test(), 0);
        };
        if (ctx.prepare) {
            ctx.prepare();
            run();
        } else {
            // This thread gets no network block either, so the missing context must be reported
            // before the missing configuration.
            without_context(run);
        }
        EXPECT_TRUE(fake::requests.empty());
    }
}

// Each function gets a request that did not complete. The error must win over whatever lies in the
// reply buffer, and the outputs of the call must not be taken from it.
TEST_F(FipCode, FailedRequestsAndUnfinishedCommandsFail)
{
    // Loaded so that the medium calls get as far as sending, and so that key 11 is a time variable
    // that FIP_READ_VAR_TIME would accept.
    use_network();
    use_variables({{2, 1}});
    // The two kinds of failure arrive by different ways: answer_error() sets the return value of
    // devctl(), answer_handler_result() lets it return 0 and sets the info value. A layer looking
    // only at the return value would take the last two for success.
    struct Failure {
        const char *name;
        std::function<void()> script;
    } failures[] = {
        {"devctl fails", [] { fake::answer_error(EBADF); }},
        {"code unknown", [] { fake::answer_error(ENOSYS); }},
        // The driver stopped early: the bytes would read as success.
        {"controller busy", [] { fake::answer_handler_result(16); }},
        {"size out of range", [] { fake::answer_handler_result(25, {0x00, 0x02, 0x00, 0x07, 0x00}); }},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.name);
        for (const Refused &c : every_function()) {
            SCOPED_TRACE(c.name);
            fake::reset();
            f.script();
            EXPECT_EQ(c.call(), kTransferFailed);
            // Exactly one: FIP_GET_MEDIUM must not go on to the FIELDUAL register after its first
            // request failed.
            EXPECT_EQ(fake::requests.size(), 1u);
        }
        for (const auto &test : kSelfTests) {
            fake::reset();
            // Self tests that send a single request leave the second reply in the queue, where the
            // next reset removes it.
            for (int i = 0; i < 2; i++) f.script();   // the page write, then the test
            EXPECT_EQ(test(), 0);
        }
    }
}

// Bit 7 marks a refusal, and the low four bits go into the result: 0xF6 gives 0x60000006, with
// bits 4 to 6 dropped. Without bit 7 the other bits are no error, so 0x7F still succeeds.
TEST_F(FipCode, StatusByteWithBit7IsTheMicrocodeReport)
{
    struct Case {
        uint8_t status;
        uint32_t expected;
    } cases[] = {{0x8E, 0x6000000Eu}, {0x80, 0x60000000u}, {0xF6, 0x60000006u}, {0x7F, 0}, {0x00, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        fake::reset();
        fake::answer({c.status});
        EXPECT_EQ(FIP_ACQ_EOC(1), c.expected);
        // The second byte sets the operational flag, so that here too the status byte alone
        // decides the result.
        fake::answer({c.status, 0x01});
        EXPECT_EQ(FIP_VALID_CIRCUIT(), c.expected);
    }
}

// Only bit 0 of the second byte counts: 0xFE has all the other bits set and still means not
// operational.
TEST_F(FipCode, ValidCircuitNeedsTheOperationalFlag)
{
    fake::answer({0x00, 0x00});
    EXPECT_EQ(FIP_VALID_CIRCUIT(), VTL_ERR_FCA_NOT_OPERATIONAL);
    fake::answer({0x00, 0xFE});
    EXPECT_EQ(FIP_VALID_CIRCUIT(), VTL_ERR_FCA_NOT_OPERATIONAL);
    fake::answer({0x00, 0x01});
    EXPECT_EQ(FIP_VALID_CIRCUIT(), 0u);
}

// ---------------------------------------------------------------------------
// Reads and their outputs.

TEST_F(FipCode, MemoryReadsCopyOutOnlyOnSuccess)
{
    // The first byte is the status and the 128 after it are the page. Filling with the index makes
    // the status 0, a success, and gives each data byte its own value.
    Bytes reply(129);
    for (int i = 0; i < 129; i++) reply[i] = uint8_t(i);
    uint8_t page[128];
    memset(page, 0xEE, sizeof page);
    fake::answer(reply);
    EXPECT_EQ(FIP_READ_PHY(5, page), 0u);
    EXPECT_EQ(Bytes(page, page + 128), Bytes(reply.begin() + 1, reply.end()));

    // The page is refilled with 0xEE to show that a refused read leaves the caller's memory as it
    // was, even though the reply carries data.
    memset(page, 0xEE, sizeof page);
    reply[0] = 0x81;
    fake::answer(reply);
    EXPECT_EQ(FIP_READ_PHY(5, page), 0x60000001u);
    EXPECT_EQ(page[0], 0xEE);

    uint16_t w = 0;
    // The word comes low byte first: 34 12 is 0x1234.
    fake::answer({0x00, 0x34, 0x12});
    EXPECT_EQ(FIP_READ_WORD(1, &w), 0u);
    EXPECT_EQ(w, 0x1234);

    uint8_t list[70];
    // One status byte and 70 list bytes; the status is then set to 0, because 0xA5 has bit 7 set
    // and would count as a refusal.
    Bytes present(71, 0xA5);
    present[0] = 0;
    fake::answer(present);
    EXPECT_EQ(FIP_READ_LSTPRESENT(list), 0u);
    EXPECT_EQ(Bytes(list, list + 70), Bytes(70, 0xA5));
    fake::answer(present);
    // The list is optional: the request is still made, and its status returned.
    EXPECT_EQ(FIP_READ_LSTPRESENT(nullptr), 0u);
}

// A canned reply to a variable read and the outputs it must leave. Output fields start as 0xEE, so
// 0xEE in a row stands for a field that was not written.
struct VarCase {
    const char *name;
    uint16_t key;
    uint8_t status;
    // Counts the PDU type and the length byte too, so a consistent reply has a size of 2 plus its
    // length byte.
    uint16_t size;
    Bytes value;             // PDU type, length byte, value bytes
    uint32_t result;
    uint8_t length;          // expected outputs (when stored)
    Bytes out;
    // The last value byte of a refreshed variable; 0xEE where nothing was stripped.
    uint8_t refresh_status;
    uint8_t promptness;
    uint8_t refreshment;
    bool stored;             // pdu_type and length were stored
};

// Variable 0 (key 11): refreshed and prompt-checked; variable 1 (key 12): neither;
// variable 2 (key 13): prompt-checked only.
TEST_F(FipCode, VariableReadStripsTheRefreshmentStatus)
{
    use_variables({{1, 1}, {0, 0}, {0, 1}});
    // For the first row, size 5 is 2 plus length 3. The last byte, 05, is taken off as refreshment
    // status, leaving length 2, and its bit 0 gives refreshment 1; with 04 it gives 0. Bit 5 of
    // the reply status (0x20) is the promptness, reported only if the variable has a promptitude
    // type. A refreshed variable of length 0 has no status byte to take off, so it is a size
    // error.
    const VarCase cases[] = {
        {"refreshed", 11, 0x00, 5, {0x40, 3, 0xAA, 0xBB, 0x05}, 0, 2, {0xAA, 0xBB}, 5, 0, 1, true},
        {"refreshed, not fresh", 11, 0x00, 5, {0x40, 3, 0xAA, 0xBB, 0x04}, 0, 2, {0xAA, 0xBB}, 4, 0, 0, true},
        {"prompt bit", 11, 0x20, 3, {0x40, 1, 0x07}, 0, 0, {}, 7, 1, 1, true},
        {"prompt bit, not checked", 12, 0x20, 4, {0x40, 2, 0xAA, 0x05}, 0, 2, {0xAA, 0x05}, 0xEE, 0, 0, true},
        {"prompt checked only", 13, 0x20, 4, {0x40, 2, 0xAA, 0x05}, 0, 2, {0xAA, 0x05}, 0xEE, 1, 0, true},
        {"system key has no record", 3, 0x20, 4, {0x40, 2, 0xAA, 0x05}, 0, 2, {0xAA, 0x05}, 0xEE, 0, 0, true},
        {"key past the variables", 14, 0x20, 4, {0x40, 2, 0xAA, 0x05}, 0, 2, {0xAA, 0x05}, 0xEE, 0, 0, true},
        {"empty value", 12, 0x00, 2, {0x40, 0}, 0, 0, {}, 0xEE, 0, 0, true},
        {"size and length disagree", 11, 0x20, 5, {0x40, 2, 0xAA, 0xBB, 0x05}, VTL_ERR_FCA_SIZE16, 2, {}, 0xEE, 0, 0, true},
        {"size below 2", 12, 0x00, 1, {0x40, 0xFF}, VTL_ERR_FCA_SIZE16, 0xFF, {}, 0xEE, 0, 0, true},
        {"size above 128", 12, 0x00, 129, {0x40, 127}, VTL_ERR_FCA_SIZE16, 0xEE, {}, 0xEE, 0, 0, false},
        {"refreshed and empty", 11, 0x00, 2, {0x40, 0}, VTL_ERR_FCA_SIZE16, 0, {}, 0xEE, 0, 0, true},
        {"refreshed, empty, prompt bit", 11, 0x20, 2, {0x40, 0}, VTL_ERR_FCA_SIZE16, 0, {}, 0xEE, 0, 0, true},
        {"refused", 11, 0x84, 5, {0x40, 3, 0xAA, 0xBB, 0x05}, 0x60000004u, 0xEE, {}, 0xEE, 0, 0, false},
    };
    for (const VarCase &c : cases) {
        // The SVF read must treat the reply in the same way and differ only in the command it
        // sends.
        for (int svf = 0; svf < 2; svf++) {
            SCOPED_TRACE(std::string(c.name) + (svf ? " (SVF)" : ""));
            fake::reset();
            Bytes reply = cat({{c.status}, le16(c.size), c.value});
            // Fills up to the full reply of 131 bytes, so that bytes behind a short value are
            // known zeros.
            reply.resize(131, 0);
            fake::answer(reply);
            FIP_VAR_VALUE v;
            memset(&v, 0xEE, sizeof v);
            // Nonzero at the start, so the expected 0 on a size error or a refusal shows that both
            // flags are cleared even when the read fails.
            uint8_t p = 0xEE, r = 0xEE;
            uint32_t result = svf ? FIP_READ_VAR_SVF(c.key, &v, &p, &r) : FIP_READ_VAR(c.key, &v, &p, &r);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(request().code, svf ? DCMD_FIP_R_VAR_SVF : DCMD_FIP_R_VAR);
            EXPECT_EQ(p, c.promptness);
            EXPECT_EQ(r, c.refreshment);
            // A size within 2 to 128 or below still stores type and length before the error is
            // found; a size above 128 or a refused read stores neither.
            EXPECT_EQ(v.pdu_type, c.stored ? 0x40 : 0xEE);
            EXPECT_EQ(v.length, c.length);
            EXPECT_EQ(v.refresh_status, c.refresh_status);
            if (c.result == 0) {
                EXPECT_EQ(Bytes(v.value, v.value + v.length), c.out);
                // The status byte is also cleared in the value array: AA BB 05 becomes AA BB 00.
                // If nothing was stripped, the byte behind the value still has its 0xEE.
                EXPECT_EQ(v.value[v.length], c.refresh_status == 0xEE ? 0xEE : 0) << "status byte cleared";
            }
        }
    }
}

// The builder numbers the access keys from 11 over the variables in
// configuration order and gives none to a variable on a system identifier of
// the station (0x1000, 0x1100, 0x1400 plus its subscriber number, 0x9002,
// 0x9003): a variable behind such a one has a key below 11 + its place.
TEST_F(FipCode, AccessKeyFindsTheVariableTheBuilderNumbered)
{
    struct Var {
        uint16_t identifier;
        uint8_t refreshment, promptitude;
    };
    // Keys with 0 and 0 either belong to a variable without these types or to none; the reads
    // behave the same in both cases.
    struct KeyCase {
        uint16_t key;
        uint8_t refreshment, promptitude;   // of the variable expected behind the key
    };
    // In the second configuration 0x1005, 0x9003, 0x1405, 0x9002 and 0x1105 belong to the station
    // and get no key. That leaves 0x1000 with key 11, 0x2000 with 12 and 0x2001 with 13, while 10
    // and 14 find nothing. 0x1000 is an ordinary variable there, since only 0x1000 + 5 is
    // reserved. In the first, without a network block, 0x1000 itself is skipped, as for subscriber
    // 0.
    struct Conf {
        const char *name;
        int subscriber;   // -1: no network block yet
        std::vector<Var> vars;
        std::vector<KeyCase> keys;
    } confs[] = {
        {"0x1000 sorts before 0x2000", -1, {{0x1000, 0, 0}, {0x2000, 1, 1}, {0x2001, 2, 0}},
         {{11, 1, 1}, {12, 2, 0}, {13, 0, 0}}},
        {"subscriber 5", 5,
         {{0x1005, 1, 1}, {0x1000, 0, 0}, {0x9003, 1, 1}, {0x2000, 1, 1}, {0x1405, 2, 1}, {0x2001, 2, 0},
          {0x9002, 1, 1}, {0x1105, 1, 1}},
         {{11, 0, 0}, {12, 1, 1}, {13, 2, 0}, {14, 0, 0}, {10, 0, 0}}},
    };
    for (const Conf &conf : confs) {
        SCOPED_TRACE(conf.name);
        // Starts again from an empty context, because the first configuration must be tried
        // without a network block and nothing may be left from the one before.
        clearTLSFipCodeAccess();
        ASSERT_EQ(initTLS(), 0u);
        ASSERT_EQ(setTLSDeviceType(2), 0u);
        ASSERT_EQ(setTLSDeviceHandle(kFd), 0u);
        std::vector<std::pair<uint8_t, uint8_t>> types;
        for (const Var &v : conf.vars) types.push_back({v.refreshment, v.promptitude});
        use_variables(types);
        // The identifiers are set by index into the configuration's variables, so use_variables()
        // has to come first.
        for (size_t i = 0; i < conf.vars.size(); i++)
            ASSERT_EQ(setTLSUVarIdentifier((uint16_t)i, conf.vars[i].identifier), 0u);
        if (conf.subscriber >= 0) {
            use_network();
            // Written straight into the context's block, which exists only after use_network().
            getTLSNetworkConf()[FIP_NC_BA_SUBSCRIBER_NUMBER] = (uint16_t)conf.subscriber;
        }
        for (const KeyCase &k : conf.keys) {
            SCOPED_TRACE(k.key);
            // Plain read: value AA BB 05 with the promptness bit.
            fake::reset();
            // The same reply for each key, so differences in the outputs come from the variable
            // found. With refreshment the 05 is stripped and length 3 becomes 2; otherwise all
            // three bytes are value.
            Bytes reply = cat({{0x20}, le16(5), {0x40, 3, 0xAA, 0xBB, 0x05}});
            reply.resize(131, 0);
            fake::answer(reply);
            FIP_VAR_VALUE v;
            uint8_t p = 0xEE, r = 0xEE;
            ASSERT_EQ(FIP_READ_VAR(k.key, &v, &p, &r), 0u);
            EXPECT_EQ(v.length, k.refreshment != 0 ? 2 : 3) << "the refreshment status is stripped";
            EXPECT_EQ(r, k.refreshment != 0 ? 1 : 0);
            EXPECT_EQ(p, k.promptitude != 0 ? 1 : 0);
            // Time-stamped read: only a time variable passes.
            fake::reset();
            // The size 13 covers the 2-byte counter, type, length byte and 9 value bytes. The
            // reply is valid for a time variable, so a refusal can only come from the variable's
            // type: refreshment type 2 passes, 0 and 1 do not.
            fake::answer(cat({{0x00}, le16(13), le16(3), {0x41, 9, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x05}}));
            FIP_VAR_TIME_VALUE t;
            uint32_t stamp, frame, delay, total;
            EXPECT_EQ(FIP_READ_VAR_TIME(k.key, &t, &stamp, &frame, &delay, &total, &p, &r),
                      k.refreshment == 2 ? 0u : VTL_ERR_FCA_NOT_TIME_VAR);
        }
    }
}

// The largest value: 126 bytes plus type and length byte make the size 128, the upper limit. The
// last byte, 126, is the refreshment status, which leaves 125 value bytes.
TEST_F(FipCode, VariableReadOfAFullValue)
{
    use_variables({{1, 0}});
    Bytes value(126);
    for (int i = 0; i < 126; i++) value[i] = uint8_t(i + 1);
    fake::answer(cat({{0x00}, le16(128), {0x40, 126}, value}));
    FIP_VAR_VALUE v;
    uint8_t p, r;
    ASSERT_EQ(FIP_READ_VAR(11, &v, &p, &r), 0u);
    EXPECT_EQ(v.length, 125);
    EXPECT_EQ(v.refresh_status, 126);
    EXPECT_EQ(Bytes(v.value, v.value + 125), Bytes(value.begin(), value.end() - 1));
    // Outputs are optional.
    fake::answer(cat({{0x00}, le16(128), {0x40, 126}, value}));
    EXPECT_EQ(FIP_READ_VAR(11, nullptr, nullptr, nullptr), 0u);
}

// The speed code of the configuration and the frame time expected for it.
struct TimeCase {
    const char *name;
    uint8_t speed;
    uint32_t frame_time;
};

// The expected frame times agree with 122 bit times in whole microseconds: 122 * 32 = 3904 at
// 31.25 kbit/s, 122 at 1 Mbit/s, 48.8 cut to 48 and 24.4 cut to 24 at the higher speeds. An
// unknown speed code counts as 1 Mbit/s.
TEST_F(FipCode, TimeStampedReadArithmeticAtEverySpeed)
{
    // L = 9: four value bytes, stamp 11 22 33 44, status 05; t_slot code 2, counter 3.
    const TimeCase cases[] = {
        {"31.25 kbit/s", 0, 3904}, {"1 Mbit/s", 1, 122}, {"2.5 Mbit/s", 2, 48}, {"5 Mbit/s", 3, 24},
        {"unknown code", 7, 122},
    };
    for (const TimeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the previous speed's configuration out of the context before the next one is put
        // in.
        clearTLSFipUserConf();
        use_variables({{2, 1}}, c.speed, 2);
        fake::reset();
        fake::answer(cat({{0x20}, le16(13), le16(3), {0x41, 9, 0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44, 0x05}}));
        FIP_VAR_TIME_VALUE v;
        memset(&v, 0xEE, sizeof v);
        uint32_t stamp = 0, frame = 0, delay = 0, total = 0;
        uint8_t p = 0, r = 0;
        ASSERT_EQ(FIP_READ_VAR_TIME(11, &v, &stamp, &frame, &delay, &total, &p, &r), 0u);
        EXPECT_EQ(frame, c.frame_time);
        EXPECT_EQ(delay, 6u);
        // The total is the sum of both parts, for example 122 + 6 = 128 at 1 Mbit/s.
        EXPECT_EQ(total, c.frame_time + 6);
        EXPECT_EQ(v.pdu_type, 0x41);
        EXPECT_EQ(v.length, 4);
        // Four stamp bytes and the status come off the end, so length 9 becomes 4, and the five
        // bytes they took up are zeroed in the value.
        EXPECT_EQ(Bytes(v.value, v.value + 9), Bytes({0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0, 0}));
        EXPECT_EQ(+v.time_stamp, 0x44332211u) << "stamp bytes in reply order, first lowest";
        // The argument and the record give the stamp in different orders: 0x44332211 has the
        // halves 0x4433 and 0x2211, which swapped make 0x3344 and 0x1122.
        EXPECT_EQ(stamp, 0x33441122u) << "each 16-bit half byte-swapped";
        EXPECT_EQ(v.refresh_status, 0x05);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(p, 1);
    }
}

// A stamped value needs at least 5 bytes, 4 for the stamp and 1 for the status, so length 4 is
// refused. The size must be the length plus 4: size 9 with length 6 would have to be 10. The
// largest size accepted is 130.
TEST_F(FipCode, TimeStampedReadRefusals)
{
    // Key 11 is a time variable, 12 is refreshed but has no time stamp, and 13 is a time variable
    // with promptness checked.
    use_variables({{2, 0}, {1, 0}, {2, 1}});
    struct Case {
        const char *name;
        uint16_t key;
        uint16_t size;
        Bytes value;
        uint32_t result;
        bool stored;
        uint8_t status = 0x00;
    } cases[] = {
        {"not a time variable", 12, 9, {0x41, 5, 1, 2, 3, 4, 5}, VTL_ERR_FCA_NOT_TIME_VAR, true},
        {"system key", 2, 9, {0x41, 5, 1, 2, 3, 4, 5}, VTL_ERR_FCA_NOT_TIME_VAR, true},
        {"too short for stamp and status", 11, 8, {0x41, 4, 1, 2, 3, 4}, VTL_ERR_FCA_SIZE16, true},
        {"too short, prompt bit", 13, 8, {0x41, 4, 1, 2, 3, 4}, VTL_ERR_FCA_SIZE16, true, 0x20},
        {"empty", 11, 4, {0x41, 0}, VTL_ERR_FCA_SIZE16, true},
        {"size and length disagree", 11, 9, {0x41, 6, 1, 2, 3, 4, 5}, VTL_ERR_FCA_SIZE16, true},
        {"size above 130", 11, 131, {0x41, 127}, VTL_ERR_FCA_SIZE16, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::answer(cat({{c.status}, le16(c.size), le16(1), c.value}));
        FIP_VAR_TIME_VALUE v;
        memset(&v, 0xEE, sizeof v);
        uint32_t t[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        uint8_t p = 0xEE, r = 0xEE;
        EXPECT_EQ(FIP_READ_VAR_TIME(c.key, &v, &t[0], &t[1], &t[2], &t[3], &p, &r), c.result);
        // Both flags are cleared on a refusal, even for key 13, whose reply has the promptness bit
        // set.
        EXPECT_EQ(p, 0);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(v.pdu_type, c.stored ? 0x41 : 0xEE);
        // For a variable of another type the value is still delivered whole: all five bytes stay,
        // with nothing taken off as stamp or status.
        if (c.result == VTL_ERR_FCA_NOT_TIME_VAR) {
            EXPECT_EQ(v.length, 5);
            EXPECT_EQ(Bytes(v.value, v.value + 5), Bytes({1, 2, 3, 4, 5}));
        }
        // Stamp and times are written only on success, so a caller must not use them after an
        // error.
        EXPECT_EQ(+v.time_stamp, 0xEEEEEEEEu);
        EXPECT_EQ(t[0], 0xEEu);
        EXPECT_EQ(t[3], 0xEEu);
    }
}

// The controller sends ten words, high byte first. Which word ends up in FIELDUAL_Status depends
// on the redundancy setting of the network block.
TEST_F(FipCode, MediumReadTurnsWordsToHostOrderAndMergesTheFieldual)
{
    Bytes words;
    // Word i has the bytes 0x10 + i and 0xA0 + i, so a value tells both its place and its byte
    // order: the word at index 4 must read 0x14A4.
    for (int i = 0; i < 10; i++) words.insert(words.end(), {uint8_t(0x10 + i), uint8_t(0xA0 + i)});

    // Without redundancy the FIELDUAL register replaces the controller's word.
    use_network(0);
    fake::answer(cat({{0x00}, words}));
    // Answers the second request, which asks for the register; its single byte becomes the whole
    // word 0x0003.
    fake::answer({0x03});
    FIP_MEDIUM_STATUS m;
    ASSERT_EQ(FIP_GET_MEDIUM(&m), 0u);
    ASSERT_EQ(fake::requests.size(), 2u);
    EXPECT_EQ(request(0).code, DCMD_FIP_GET_MEDIUM);
    EXPECT_EQ(request(1).code, DCMD_FIP_FIELDUAL_GET_MEDIUM);
    EXPECT_EQ(+m.No_Error_Channel1, 0x10A0);
    EXPECT_EQ(+m.Error_No_Echo, 0x14A4);
    EXPECT_EQ(+m.BA_Status, 0x18A8);
    EXPECT_EQ(+m.FIELDUAL_Status, 0x0003);

    // A failed FIELDUAL read: its status, the ten words kept.
    fake::reset();
    fake::answer(cat({{0x00}, words}));
    fake::answer_error(EIO);
    memset(&m, 0, sizeof m);
    // The call fails, but the words were stored before the second request, so a caller finds them
    // filled in, with the controller's own word in FIELDUAL_Status.
    EXPECT_EQ(FIP_GET_MEDIUM(&m), kTransferFailed);
    EXPECT_EQ(+m.BA_Current_Macrocyle, 0x17A7);
    EXPECT_EQ(+m.FIELDUAL_Status, 0x19A9);

    // With redundancy the controller's word stands.
    clearTLSNetworkConf();
    // The old network block is cleared first, then replaced by one with redundancy set.
    use_network(1);
    fake::reset();
    fake::answer(cat({{0x00}, words}));
    ASSERT_EQ(FIP_GET_MEDIUM(&m), 0u);
    // With redundancy the register is not read at all, so no second reply is needed.
    EXPECT_EQ(fake::requests.size(), 1u);
    EXPECT_EQ(+m.FIELDUAL_Status, 0x19A9);

    // A refusal stores nothing.
    fake::reset();
    fake::answer(cat({{0x86}, words}));
    // Zeroed first, because the structure still holds the words of the reads above.
    memset(&m, 0, sizeof m);
    EXPECT_EQ(FIP_GET_MEDIUM(&m), 0x60000006u);
    EXPECT_EQ(+m.No_Error_Channel1, 0);
}

// The fixture loads no network block by itself. Both calls then stop before sending, whichever
// mode is asked for.
TEST_F(FipCode, MediumCallsNeedALoadedConfiguration)
{
    FIP_MEDIUM_STATUS m;
    EXPECT_EQ(FIP_GET_MEDIUM(&m), VTL_ERR_FCA_NOMEM_CODECONF);
    EXPECT_EQ(FIP_VALID_MEDIUM(0, 0x75), 12u);
    EXPECT_EQ(FIP_VALID_MEDIUM(1, 0x75), 12u);
    EXPECT_TRUE(fake::requests.empty());
}

// Mode 1 goes to the controller, and its reply follows the usual rule for bit 7. Modes 0 and 2 go
// to the FIELDUAL, where the reply byte is not a status: 0x86 and 0xFF still succeed.
TEST_F(FipCode, ValidMediumByMode)
{
    use_network();
    struct Case {
        uint8_t mode;
        uint8_t reply;
        uint32_t code;
        uint32_t result;
    } cases[] = {
        {0, 0x86, DCMD_FIP_FIELDUAL_VALID_MEDIUM, 0},
        {0, 0x00, DCMD_FIP_FIELDUAL_VALID_MEDIUM, 0},
        {2, 0xFF, DCMD_FIP_FIELDUAL_VALID_MEDIUM, 0},
        {1, 0x86, DCMD_FIP_VALID_MEDIUM, 0x60000006u},
        {1, 0x06, DCMD_FIP_VALID_MEDIUM, 0},
    };
    for (const Case &c : cases) {
        // Mode and reply in one number for the trace: mode 1 with reply 0x86 shows as 1134.
        SCOPED_TRACE(int(c.mode) * 1000 + c.reply);
        fake::reset();
        fake::answer({c.reply});
        EXPECT_EQ(FIP_VALID_MEDIUM(c.mode, 0x0075), c.result);
        EXPECT_EQ(request().code, c.code);
        EXPECT_EQ(Bytes(request().bytes.begin(), request().bytes.begin() + 2), Bytes({0x75, 0x00}));
    }
}

TEST_F(FipCode, MessageReadGivesTheHeaderInHostOrder)
{
    // After the status come control 0x0010 and length 5, both high byte first, then six address
    // bytes and the five data bytes.
    Bytes reply = {0x00, 0x00, 0x10, 0x00, 0x05, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 1, 2, 3, 4, 5};
    reply.resize(267, 0);
    fake::answer(reply);
    FIP_MSG_FRAME f;
    memset(&f, 0xEE, sizeof f);
    ASSERT_EQ(FIP_READ_MSG(&f), 0u);
    // The unary plus hands over a copy of the value; EXPECT_EQ would otherwise bind a reference to
    // the member itself.
    EXPECT_EQ(+f.control, 0x0010);
    EXPECT_EQ(+f.length, 5);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&f);
    EXPECT_EQ(Bytes(raw + 4, raw + 15), Bytes({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 1, 2, 3, 4, 5}))
        << "addresses stay big-endian";
    // The last byte of the 266-byte frame was 0xEE before, so 0 here shows that the whole frame is
    // copied, not just the 5 bytes in use.
    EXPECT_EQ(raw[265], 0);

    // Without a frame the message is taken and dropped.
    fake::reset();
    fake::answer(reply);
    EXPECT_EQ(FIP_READ_MSG(nullptr), 0u);
    EXPECT_EQ(fake::requests.size(), 1u);

    fake::answer({0x8B});
    memset(&f, 0xEE, sizeof f);
    EXPECT_EQ(FIP_READ_MSG(&f), 0x6000000Bu);
    // A refused read leaves the caller's frame as it was.
    EXPECT_EQ(+f.control, 0xEEEE);
}

// On success the caller gets the raw status byte, which may be nonzero, as 0x01 here. On a refusal
// the code is found only in the result, and the output keeps its old value.
TEST_F(FipCode, MessageWriteStatusOutput)
{
    FIP_MSG_FRAME f = {};
    uint8_t status = 0xEE;
    fake::answer({0x01});
    EXPECT_EQ(FIP_WRITE_MSG(0, &f, &status), 0u);
    EXPECT_EQ(status, 0x01);
    status = 0xEE;
    fake::answer({0x89});
    EXPECT_EQ(FIP_WRITE_MSG(0, &f, &status), 0x60000009u);
    EXPECT_EQ(status, 0xEE);
}

// The count comes from the driver and is checked before it is used as a copy length, because the
// reply has room for just 64 words. With 65 or more, neither the count nor the words are stored.
TEST_F(FipCode, MessagePurgeCopiesAtMost64Words)
{
    struct Case {
        uint16_t count;
        uint32_t result;
    } cases[] = {{0, 0}, {3, 0}, {64, 0}, {65, VTL_ERR_FCA_SIZE16}, {0xFFFF, VTL_ERR_FCA_SIZE16}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        Bytes reply = cat({{0x00}, le16(c.count)});
        for (int i = 0; i < 128; i++) reply.push_back(uint8_t(i));
        fake::answer(reply);
        // One word more than can be copied, so that the byte behind a full copy of 64 words can
        // still be checked.
        uint16_t words[65];
        memset(words, 0xEE, sizeof words);
        uint16_t count = 0xEEEE;
        EXPECT_EQ(FIP_PURGE_MSG(2, &count, words), c.result);
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(words);
        if (c.result == 0) {
            EXPECT_EQ(count, c.count);
            EXPECT_EQ(Bytes(raw, raw + 2 * c.count), Bytes(reply.begin() + 3, reply.begin() + 3 + 2 * c.count));
            // Nothing is written past the counted words: for count 3, byte 6 is the first that
            // must be untouched. With count 0 that is the very first byte.
            EXPECT_EQ(raw[2 * c.count], 0xEE);
        } else {
            EXPECT_EQ(count, 0xEEEE);
            EXPECT_EQ(raw[0], 0xEE);
        }
    }
}

// Code and parameter arrive high byte first, so 81 00 is 0x8100, unlike the low-byte-first count
// of a message purge. A refused read stores neither of them, so no event appears by mistake.
TEST_F(FipCode, EventReadIsBigEndian)
{
    uint16_t code = 0xEEEE, param = 0xEEEE;
    fake::answer({0x80, 0x00, 0x01, 0x00, 0x0B});
    EXPECT_EQ(FIP_READ_EVT(&code, &param), 0x60000000u);
    EXPECT_EQ(code, 0xEEEE);
    fake::answer({0x00, 0x81, 0x00, 0x00, 0x0B});
    EXPECT_EQ(FIP_READ_EVT(&code, &param), 0u);
    EXPECT_EQ(code, 0x8100);
    EXPECT_EQ(param, 0x000B);
}

// ---------------------------------------------------------------------------
// Self tests.

struct SelfTestCase {
    const char *name;
    std::function<uint8_t()> test;
    uint32_t code;
    // Tests that first write page 1 send two requests and need two replies.
    bool writes_page;
    Bytes page_start;     // the first bytes of page 1 written beforehand
    Bytes reply;
    uint8_t passed;
};

TEST_F(FipCode, SelfTestCriteria)
{
    // The write FIFO test passes with bit 3 clear and the IRQ test with bit 5 set, so 0xF7 and
    // 0xDF have just that bit 0. The other tests compare values. The timer count is read high byte
    // first and may be 1590 to 1610, both included: 06 36 is 1590, while 40 06 would be 16390 and
    // fails.
    const SelfTestCase cases[] = {
        {"W_FIFO clear", FIP_TEST_W_FIFO, DCMD_FIP_TST_WFIFO, false, {}, {0xF7}, 1},
        {"W_FIFO bit 3", FIP_TEST_W_FIFO, DCMD_FIP_TST_WFIFO, false, {}, {0x08}, 0},
        {"R_FIFO pattern", FIP_TEST_R_FIFO, DCMD_FIP_TST_RFIFO, true, {0xCD, 0xAB}, {0xCD, 0xAB}, 1},
        {"R_FIFO swapped", FIP_TEST_R_FIFO, DCMD_FIP_TST_RFIFO, true, {0xCD, 0xAB}, {0xAB, 0xCD}, 0},
        {"IRQ bit 5", FIP_TEST_IRQ, DCMD_FIP_TST_IRQ, false, {}, {0x20}, 1},
        {"IRQ clear", FIP_TEST_IRQ, DCMD_FIP_TST_IRQ, false, {}, {0xDF}, 0},
        {"REGISTERS echo", FIP_TEST_REGISTERS, DCMD_FIP_TST_REG, false, {}, {0xDC, 0xBA}, 1},
        {"REGISTERS flags", FIP_TEST_REGISTERS, DCMD_FIP_TST_REG, false, {}, {0xDC, 0xBB}, 0},
        {"TIMERS 1590", FIP_TEST_TIMERS, DCMD_FIP_TST_TIMER, true, {0, 0}, {0x06, 0x36}, 1},
        {"TIMERS 1610", FIP_TEST_TIMERS, DCMD_FIP_TST_TIMER, true, {0, 0}, {0x06, 0x4A}, 1},
        {"TIMERS 1589", FIP_TEST_TIMERS, DCMD_FIP_TST_TIMER, true, {0, 0}, {0x06, 0x35}, 0},
        {"TIMERS 1611", FIP_TEST_TIMERS, DCMD_FIP_TST_TIMER, true, {0, 0}, {0x06, 0x4B}, 0},
        {"TIMERS low byte first", FIP_TEST_TIMERS, DCMD_FIP_TST_TIMER, true, {0, 0}, {0x40, 0x06}, 0},
    };
    for (const SelfTestCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        // Replies are taken in order, so the page write's success has to be queued before the
        // reply of the test.
        if (c.writes_page) fake::answer({0x00});
        fake::answer(c.reply);
        EXPECT_EQ(c.test(), c.passed);
        ASSERT_EQ(fake::requests.size(), c.writes_page ? 2u : 1u);
        if (c.writes_page) {
            // The page request is page number 1, low byte first, then the pattern, with zeros up
            // to 130 bytes.
            Bytes page = cat({{0x01, 0x00}, c.page_start});
            page.resize(130, 0);
            EXPECT_EQ(request(0).code, DCMD_FIP_W_PHY);
            EXPECT_EQ(request(0).bytes, page);
        }
        // The test command comes last, after the page it works on has been written.
        EXPECT_EQ(fake::requests.back().code, c.code);
    }
}

// Only the requests matter here; the empty script answers with zero status bytes, which let the
// page write succeed. The requests add up without a reset between the calls, so the indices run
// on.
TEST_F(FipCode, SelfTestRequestBytes)
{
    FIP_TEST_W_FIFO();
    EXPECT_EQ(request(0).bytes, Bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    FIP_TEST_REGISTERS();
    EXPECT_EQ(request(1).bytes, Bytes({0xDC, 0xBA}));
    FIP_TEST_TIMERS();
    // Index 3, since the timer test sends its page write as request 2.
    EXPECT_EQ(request(3).bytes, Bytes({0xFE, 0xFF}));
}

// These are the two self tests that depend on the contents of page 1. Once that write is refused,
// running the test would judge old memory, so it counts as failed straight away.
TEST_F(FipCode, SelfTestFailsWhenThePageWriteFails)
{
    for (const auto &test : {FIP_TEST_R_FIFO, FIP_TEST_TIMERS}) {
        fake::reset();
        // Bit 7 is set, so the controller refuses the page write.
        fake::answer({0x86});
        EXPECT_EQ(test(), 0);
        ASSERT_EQ(fake::requests.size(), 1u) << "the test itself is not sent";
        EXPECT_EQ(request(0).code, DCMD_FIP_W_PHY);
    }
}

}  // namespace
