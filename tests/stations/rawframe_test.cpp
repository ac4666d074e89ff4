// The raw frame program's station routines over stand-ins for the library's
// calls and for the one-second sleep: what each pass writes, reads, sends and
// prints, how the loop ends, and that the station is always stopped and the
// board closed.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "station.h"

// C linkage matches by name alone, so the linker would not notice a changed parameter list; keep
// this line in step with the definition.
extern "C" void print_var_conf(const FIP_USERVAR *var);

namespace {

struct Fake {
    std::vector<std::string> calls;
    uint32_t open_status = 0, run_status = 0, run_ba_status = 0, stop_ba_status = 0;
    uint32_t stop_status = 0, close_status = 0, read_status = 0;
    // Counts from 1 over the whole run, including the writes a station does before its loop.
    int fail_write_at = 0;          // the n-th value write fails (0: none)
    uint32_t write_status = 0x30009000;
    int key_after_pass = 0;         // a key is waiting at the end of this pass
    int passes = 0;
    int writes = 0;
    // Write end of the fixture's pipe. Assigning a new Fake sets it back to -1, so it has to be
    // set again after each such assignment.
    int key_fd = -1;
    FIP_MSG_FRAME message{};
    FIP_VAR_VALUE read_value{};
    uint8_t prompt = 0, refreshed = 0;
} fake;

// One buffer shared by all calls of h(): each result must be used or copied before the next call
// overwrites it.
char hex2[8];
const char *h(unsigned v)
{
    snprintf(hex2, sizeof hex2, "%02x", v & 0xFF);
    return hex2;
}

// Gives the bytes as two-digit hex with single spaces between them and none at the ends: 0x0a,
// 0x00 becomes "0a 00". Each h() result is appended at once, before the buffer is reused.
std::string bytes_of(const uint8_t *p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += " ";
        s += h(p[i]);
    }
    return s;
}

template <typename F>
std::string capture(F &&print)
{
    testing::internal::CaptureStdout();
    print();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The search resumes one character after the start of a match, so overlapping matches count as
// well: "aa" is found twice in "aaa". An empty pattern is not meant to be passed.
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Ends each call with a newline, so a search for "msg 0\n" cannot match a longer number, and a run
// of consecutive calls can be searched for as one string.
std::string all_calls()
{
    std::string all;
    for (const std::string &c : fake.calls) all += c + "\n";
    return all;
}

// Expected error texts are taken from the same lookup the harness offers, so these tests check
// which status is reported and not how it is worded.
std::string text_of(uint32_t status)
{
    return GET_VTL_ERROR(status);
}

// Standard input is a pipe that the stand-in sleep types the key into.
class RawFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = Fake{};
        ASSERT_EQ(pipe(pipe_), 0);
        saved_ = dup(0);
        ASSERT_EQ(dup2(pipe_[0], 0), 0);
        fake.key_fd = pipe_[1];
    }
    // Restores the real standard input first, then releases the saved copy and both pipe ends.
    void TearDown() override
    {
        dup2(saved_, 0);
        close(saved_);
        close(pipe_[0]);
        close(pipe_[1]);
    }
    // Takes a key left waiting by the last run.
    void drain()
    {
        // Reads only when kbhit reports input, because the write end stays open and a read on the
        // empty pipe would block for good. A result of 0 or less ends the loop, since end of input
        // would keep polling as ready.
        while (kbhit()) {
            char b[16];
            if (read(0, b, sizeof b) <= 0) break;
        }
    }
    // Prepares another station run within the same test. The key that ended the last run is still
    // in the pipe, as polling does not take it, and would end the next run after its first pass.
    void reset()
    {
        drain();
        fake = Fake{};
        fake.key_fd = pipe_[1];
    }
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

// Variables are printed as 12 data bytes, although the call log keeps just the first four.
const std::string kTwelveZeros = " 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00\n";

// The key arrives in pass 11, one pass after the ten-second section, so the test can also see that
// the counter goes on afterwards. The counter starts at 0, so pass 10 writes 9 and pass 11 writes
// 10.
TEST_F(RawFrame, StationZeroPassesAndTheTenthSecondSection)
{
    fake.key_after_pass = 11;
    std::string out = capture([] { station0_process(2, 1, "/home/xml/sta0_worldfip_2M5.xml"); });

    EXPECT_EQ(out.rfind("/*****************************************************************************/\n"
                        "/*                          STATION 0 TEST                                   */\n"
                        "/*****************************************************************************/\n"
                        "SECTION LOOP - EACH 1 SECOND\n"
                        "  TN_WRITE_VAR - ID(0x8426) - DATA: " + kTwelveZeros +
                        "  TN_READ_VAR  - ID(0x8427) - DATA: \n"
                        "      [MORE INFO: IsPrompt: 0 - IsRefreshed: 0 - PDU: 0x00 - Length: 0x00 - ProductionStatus: 0x00]\n"
                        "  TN_WRITE_VAR - ID(0x8322) - DATA: " + kTwelveZeros + "\n"
                        "SECTION LOOP - EACH 1 SECOND\n"
                        "  TN_WRITE_VAR - ID(0x8426) - DATA:  0x01 0x00 0x00 0x00",
                        0),
              0u)
        << out;
    EXPECT_EQ(count_of(out, "SECTION LOOP - EACH 1 SECOND\n"), 11u);
    // With 11 passes the section is due once, in pass 10.
    EXPECT_EQ(count_of(out, "SECTION LOOP - EACH 10 SECONDS\n"), 1u);
    // The tenth pass: counter 9 written, then message, urgent request, medium.
    EXPECT_NE(out.find("  TN_WRITE_VAR - ID(0x8322) - DATA:  0x09 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00\n"
                       "SECTION LOOP - EACH 10 SECONDS\n"
                       "  TN_WRITE_MSG - From ID(0x8426) to ID(0x8427) - CH.0 - MSG: 'Hello World'\n"
                       "  TN_SEND_APER - ID(0x8322) - URGENT\n"
                       "  TN_GET_MEDIUM\n"),
              std::string::npos)
        << out;

    // Three zero writes to 0001, 8426 and 8322 come after the start calls and before the loop; the
    // last three entries are the first pass, which writes 0 again.
    std::vector<std::string> head(fake.calls.begin(), fake.calls.begin() + 9);
    EXPECT_EQ(head, (std::vector<std::string>{"open 2 1", "run 0 /home/xml/sta0_worldfip_2M5.xml", "run_ba 1",
                                              "write 0001 00 00 00 00", "write 8426 00 00 00 00",
                                              "write 8322 00 00 00 00", "write 8426 00 00 00 00", "read 8427",
                                              "write 8322 00 00 00 00"}));
    // The last pass writes 10, low byte first, as 0a 00 00 00. Then the shutdown undoes the start
    // in reverse: bus arbiter, station, board.
    std::vector<std::string> tail(fake.calls.end() - 6, fake.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"write 8426 0a 00 00 00", "read 8427", "write 8322 0a 00 00 00",
                                              "stop_ba", "stop", "close"}));
    std::string calls = all_calls();
    EXPECT_EQ(count_of(calls, "msg 0\n"), 1u);
    EXPECT_EQ(count_of(calls, "aper 8322 1\n"), 1u);
    // Pins the order across passes: the message and the urgent request follow the second write of
    // pass 10 and precede the first write of pass 11.
    EXPECT_NE(calls.find("write 8322 09 00 00 00\nmsg 0\naper 8322 1\nwrite 8426 0a 00 00 00\n"), std::string::npos)
        << calls;

    // The message frame, byte by byte.
    uint8_t expected[sizeof(FIP_MSG_FRAME)] = {0x00, 0x00, 0x00, 0x13, 0x84, 0x27, 0x00, 0x84, 0x26, 0x00,
                                               'H',  'e',  'l',  'l',  'o',  ' ',  'W',  'o',  'r',  'l',
                                               'd',  '\n', 0x00};
    // Compares the whole record, so stray bytes after the text would show up too; the initializer
    // zeroes the rest of the expected array. Bytes 2 and 3 hold 0x0013, or 19, which matches the
    // six address bytes 4 to 9 plus 13 bytes of text, newline and terminating zero.
    EXPECT_EQ(bytes_of(reinterpret_cast<const uint8_t *>(&fake.message), sizeof fake.message),
              bytes_of(expected, sizeof expected));
}

// Stopping in pass 10 is enough to reach the ten-second section, which for this station holds the
// medium status but no message and no request.
TEST_F(RawFrame, StationOneCountsDownAndSendsNothing)
{
    fake.key_after_pass = 10;
    std::string out = capture([] { station1_process(2, 1, "/home/xml/sta1_worldfip_2M5.xml"); });
    EXPECT_NE(out.find("/*                          STATION 1 TEST                                   */\n"), std::string::npos);
    EXPECT_NE(out.find("SECTION LOOP - EACH 1 SECOND\n"
                       "  TN_READ_VAR  - ID(0x8426) - DATA: \n"),
              std::string::npos);
    // The counter is lowered before it is written: 0 minus 1 wraps to 0xffffffff, and the next
    // pass gives 0xfffffffe, stored low byte first as fe ff ff ff.
    EXPECT_NE(out.find("  TN_WRITE_VAR - ID(0x8427) - DATA:  0xff 0xff 0xff 0xff 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00\n"
                       "  TN_READ_VAR  - ID(0x8322) - "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  TN_WRITE_VAR - ID(0x8427) - DATA:  0xfe 0xff 0xff 0xff"), std::string::npos);
    EXPECT_NE(out.find("SECTION LOOP - EACH 10 SECONDS\n  TN_GET_MEDIUM\n"), std::string::npos);
    EXPECT_EQ(out.find("TN_WRITE_MSG"), std::string::npos);
    EXPECT_EQ(out.find("TN_SEND_APER"), std::string::npos);
    // This station does one write before its loop, and each pass reads 8426 before it writes 8427,
    // so the first counter value appears after the first read.
    std::vector<std::string> head(fake.calls.begin(), fake.calls.begin() + 7);
    EXPECT_EQ(head, (std::vector<std::string>{"open 2 1", "run 0 /home/xml/sta1_worldfip_2M5.xml", "run_ba 1",
                                              "write 8427 00 00 00 00", "read 8426", "write 8427 ff ff ff ff",
                                              "read 8322"}));
    std::vector<std::string> tail(fake.calls.end() - 3, fake.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"stop_ba", "stop", "close"}));
}

// The first run checks a successful read, the second a failing one. With length 3 only fe 01 7f
// may be printed, and refresh_status is what appears as ProductionStatus.
TEST_F(RawFrame, ReadsPrintValueAndFlagsOrTheirError)
{
    fake.key_after_pass = 1;
    fake.read_value.pdu_type = 0x40;
    fake.read_value.length = 3;
    fake.read_value.value[0] = 0xFE;
    fake.read_value.value[1] = 0x01;
    fake.read_value.value[2] = 0x7F;
    fake.read_value.value[3] = 0x55;   // past the length: not printed
    fake.read_value.refresh_status = 0x05;
    fake.prompt = 1;
    fake.refreshed = 1;
    std::string out = capture([] { station0_process(2, 1, "p"); });
    EXPECT_NE(out.find("  TN_READ_VAR  - ID(0x8427) - DATA:  0xfe 0x01 0x7f\n"
                       "      [MORE INFO: IsPrompt: 1 - IsRefreshed: 1 - PDU: 0x40 - Length: 0x03 - ProductionStatus: 0x05]\n"),
              std::string::npos)
        << out;

    reset();
    fake.key_after_pass = 2;
    // Applies to every read of the run: two reads in each of two passes give the four error lines
    // counted below.
    fake.read_status = 0x60000000;
    out = capture([] { station1_process(2, 1, "p"); });
    // Both reads of both passes fail; the loop goes on to its key.
    EXPECT_EQ(count_of(out, "ERROR - " + text_of(0x60000000) + "\n"), 4u) << out;
    EXPECT_EQ(count_of(out, "SECTION LOOP - EACH 1 SECOND\n"), 2u);
}

// How far the start got decides the cleanup. After a failed open only close follows; after a
// failed run, stop and close. In these cases stop_ba is called once the loop has ended on a key,
// and not after a failed arbiter start or a failed write in the loop.
TEST_F(RawFrame, FailuresEndTheLoopButTheStationIsStoppedAndClosed)
{
    struct Case {
        // Runs after reset(), so it changes only the fields the case is about.
        std::function<void()> arrange;
        std::string printed;                 // the failure's line
        std::vector<std::string> last_calls; // how the routine ended
    } cases[] = {
        {[] { fake.open_status = 0x30000002; }, "STATION 0 - " + text_of(0x30000002) + "\n", {"open 2 1", "close"}},
        {[] { fake.run_status = 0x30006000; }, "STATION 0 - " + text_of(0x30006000) + "\n",
         {"run 0 p", "stop", "close"}},
        {[] { fake.run_ba_status = 0x30008000; }, "STATION 0 - " + text_of(0x30008000) + "\n",
         {"run_ba 1", "stop", "close"}},
        // Three writes before the loop, two in the first pass: the second
        // pass's first write fails.
        {[] { fake.fail_write_at = 6; }, "STATION 0 - " + text_of(0x30009000) + "\n",
         {"write 8426 01 00 00 00", "stop", "close"}},
        // The writes before the loop are not judged.
        {[] {
             // The first write is the one to 0001 before the loop. Its failure is ignored, so the
             // run reaches the first pass and ends on the key as usual.
             fake.fail_write_at = 1;
             fake.key_after_pass = 1;
         },
         "SECTION LOOP - EACH 1 SECOND\n", {"write 8322 00 00 00 00", "stop_ba", "stop", "close"}},
        {[] {
             // A failed stop_ba is reported but does not cut the shutdown short: stop and close
             // still follow.
             fake.key_after_pass = 1;
             fake.stop_ba_status = 0x60000003;
         },
         "STATION 0 - " + text_of(0x60000003) + "\n", {"stop_ba", "stop", "close"}},
        {[] {
             // Two failures in one shutdown are both printed, in the order of the calls.
             fake.key_after_pass = 1;
             fake.stop_status = 0x30004009;
             fake.close_status = 0x30000003;
         },
         "STATION 0 - " + text_of(0x30004009) + "\nSTATION 0 - " + text_of(0x30000003) + "\n",
         {"stop_ba", "stop", "close"}},
    };
    for (Case &c : cases) {
        reset();
        c.arrange();
        std::string out = capture([] { station0_process(2, 1, "p"); });
        EXPECT_NE(out.find(c.printed), std::string::npos) << c.printed << "\n" << out;
        // Guards the iterator arithmetic below: with fewer calls than expected, the start would
        // lie before the beginning of the vector.
        ASSERT_GE(fake.calls.size(), c.last_calls.size());
        std::vector<std::string> tail(fake.calls.end() - long(c.last_calls.size()), fake.calls.end());
        EXPECT_EQ(tail, c.last_calls) << c.printed;
    }
}

// Covers the null record and a full one. Periods are printed in hex, so 100 becomes 0x0064 and 200
// becomes 0x00c8, while the length stays decimal.
TEST(VarPrinter, RecordOrUnallocated)
{
    EXPECT_EQ(capture([] { print_var_conf(nullptr); }), "    - user_def_var    : \n        - unallocated \n");
    FIP_USERVAR v = {0x8426, 0x40, 126, 0, 2, 100, 1, 200, -1, 0x43};
    EXPECT_EQ(capture([&] { print_var_conf(&v); }), "   identifier         : 0x8426 \n"
                                                    "   pdu                : 0x0040 \n"
                                                    "   length             : 126 \n"
                                                    "   type               : 0 \n"
                                                    "   refreshment_type   : 2 \n"
                                                    "   refreshment_period : 0x0064 \n"
                                                    "   promptitude_type   : 1 \n"
                                                    "   promptitude_period : 0x00c8 \n"
                                                    "   msg_channel        : -1 \n"
                                                    "   messages_service   : 0x43 \n\n");
}

}  // namespace

// Stand-ins: the program's own definitions are found before the library's.
extern "C" {

// Like the other scripted calls, it logs before it returns its status, so a failing call still
// shows in the sequence.
uint32_t TN_DEVICE_OPEN(uint32_t type, uint8_t index)
{
    fake.calls.push_back("open " + std::to_string(type) + " " + std::to_string(index));
    return fake.open_status;
}
uint32_t TN_DEVICE_CLOSE(void)
{
    fake.calls.push_back("close");
    return fake.close_status;
}
// The path is appended to a std::string, so the station must pass on a terminated string and not
// null.
uint32_t TN_RUN(int32_t format, const char *path)
{
    fake.calls.push_back("run " + std::to_string(format) + " " + path);
    return fake.run_status;
}
uint32_t TN_STOP(void)
{
    fake.calls.push_back("stop");
    return fake.stop_status;
}
uint32_t TN_RUN_BA(uint8_t program)
{
    fake.calls.push_back("run_ba " + std::to_string(program));
    return fake.run_ba_status;
}
uint32_t TN_STOP_BA(void)
{
    fake.calls.push_back("stop_ba");
    return fake.stop_ba_status;
}
// Logs the identifier and the first four data bytes, so the caller's buffer must hold at least
// four.
uint32_t TN_WRITE_VAR(uint16_t identifier, const uint8_t *data)
{
    char id[8];
    snprintf(id, sizeof id, "%04x", identifier);
    fake.calls.push_back(std::string("write ") + id + " " + bytes_of(data, 4));
    // Counting before comparing makes fail_write_at start from 1, and its default 0 never matches.
    ++fake.writes;
    return fake.writes == fake.fail_write_at ? fake.write_status : 0;
}
// A forced failure is logged but leaves all three outputs unwritten, so the station must not use
// them after an error.
uint32_t TN_READ_VAR(uint16_t identifier, FIP_VAR_VALUE *value, uint8_t *promptness, uint8_t *refreshment)
{
    char id[8];
    snprintf(id, sizeof id, "%04x", identifier);
    fake.calls.push_back(std::string("read ") + id);
    if (fake.read_status != 0)
        return fake.read_status;
    *value = fake.read_value;
    *promptness = fake.prompt;
    *refreshment = fake.refreshed;
    return 0;
}
uint32_t TN_WRITE_MSG(uint16_t channel, const FIP_MSG_FRAME *frame)
{
    fake.calls.push_back("msg " + std::to_string(channel));
    // Keeps a copy, because the station's own frame may be gone by the time the test compares it.
    // A later message would replace it.
    fake.message = *frame;
    return 0;
}
uint32_t TN_SEND_APER(uint16_t identifier, uint8_t kind)
{
    char id[8];
    snprintf(id, sizeof id, "%04x", identifier);
    fake.calls.push_back(std::string("aper ") + id + " " + std::to_string(kind));
    return 0;
}
// Called once per pass (nothing is pending): the pass count, and the key the
// pass's keyboard poll then sees.
uint32_t TN_READ_EVT(uint16_t *, uint16_t *)
{
    // This count equals the passes only while the station calls TN_READ_EVT once per pass. The
    // non-zero return makes that hold, as it ends the event reading at the first call.
    ++fake.passes;
    // Pass 100 types a key in any case, so a test whose scripted key never comes fails instead of
    // looping forever.
    if (fake.passes == fake.key_after_pass || fake.passes == 100)
        if (write(fake.key_fd, "\n", 1) != 1) {}
    return 0x60000004;
}
uint32_t TN_READ_MSG(FIP_MSG_FRAME *)
{
    return 0x60000005;
}
uint32_t TN_GET_MEDIUM(FIP_MEDIUM_STATUS *medium)
{
    // A zeroed record keeps the medium printout the same from run to run.
    memset(medium, 0, sizeof *medium);
    return 0;
}

// The one-second sleep between passes: no waiting.
int usleep(useconds_t)
{
    // Zero is usleep's success value, so the station carries on at once and its passes follow each
    // other without delay.
    return 0;
}

}  // extern "C"
