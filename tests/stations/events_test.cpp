// The harness's event and medium printers over stand-ins for the library's
// event, message and medium calls.
#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <string>
#include <utility>

#include "station.h"

namespace {

struct Fake {
    std::deque<std::pair<uint16_t, uint16_t>> events;
    std::deque<FIP_MSG_FRAME> messages;
    uint32_t message_status = 0;
    FIP_MEDIUM_STATUS medium{};
    uint32_t medium_status = 0;
} fake;

// Runs print with standard output redirected and returns the text. gtest allows one capture of
// stdout at a time, so print must not start another; the flush moves what stdio still buffers into
// the capture before it is read.
template <typename F>
std::string capture(F &&print)
{
    testing::internal::CaptureStdout();
    print();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Builds a frame as TN_READ_MSG would deliver it. Both identifiers are stored high byte first, so
// source 0x8426 gives b[7] = 0x84 and b[8] = 0x26; the header bytes not set here stay zero from
// the memset.
FIP_MSG_FRAME frame(uint16_t source, uint16_t destination, const void *data, uint16_t length)
{
    FIP_MSG_FRAME f;
    memset(&f, 0, sizeof f);
    uint8_t *b = reinterpret_cast<uint8_t *>(&f);
    b[4] = uint8_t(destination >> 8);
    b[5] = uint8_t(destination);
    b[7] = uint8_t(source >> 8);
    b[8] = uint8_t(source);
    f.length = length;   // host order, data bytes, as the library hands it over
    // The copy stops at the size of the data array, while f.length keeps the caller's value
    // unclipped.
    memcpy(f.data, data, length < sizeof f.data ? length : sizeof f.data);
    return f;
}

class Printers : public ::testing::Test {
protected:
    // Replaces the whole state, so entries left unread by one test cannot reach the next.
    void SetUp() override { fake = Fake{}; }
};

// The low byte of a 0x05xx code is the number in the BA_SUSPEND name: 0x0503 gives 3 and 0x05FF
// gives 255. Codes 0x0409 and 0x0300 lie close to known ones but must fall through to the UNKNOWN
// line.
TEST_F(Printers, EveryEventCodeHasItsLine)
{
    struct Case {
        uint16_t code, parameter;
        const char *line;
    } cases[] = {
        {0x0100, 0x000B, "SEND_VAR_T - AccessKey: 0x000b\n"},
        {0x8100, 0x0C0D, "SEND_VAR_P - AccessKey: 0x0c0d\n"},
        {0x0130, 0, "SEND_APU\n"},
        {0x0131, 0, "SEND_APN\n"},
        {0x0140, 0x0001, "SEND_MSG - Report: 0x0001\n"},
        {0x0200, 0, "RECEIVE_VAR_T\n"},
        {0x8200, 0, "RECEIVE_VAR_P\n"},
        {0x0400, 0, "BA_ACTIVITY\n"},
        {0x0401, 0, "BA_STOP1\n"},
        {0x0402, 0, "BA_STOP2\n"},
        {0x0404, 0, "BA_STOP3\n"},
        {0x0408, 0, "BA_IDLE\n"},
        {0x0503, 0x1234, "BA_SUSPEND3 - BA Address Program: 0x1234\n"},
        {0x05FF, 0x0001, "BA_SUSPEND255 - BA Address Program: 0x0001\n"},
        {0x0409, 0x0002, "UNKNOWN - EventCode: 0x0409 - EventParameter: 0x0002\n"},
        {0x0300, 0x0003, "UNKNOWN - EventCode: 0x0300 - EventParameter: 0x0003\n"},
    };
    std::string expected;
    // All events are queued before the single event_processing call, so that call has to keep
    // reading until TN_READ_EVT reports an empty queue, and the lines must come out in queue
    // order.
    for (const Case &c : cases) {
        fake.events.push_back({c.code, c.parameter});
        expected += std::string("  TN_READ_EVT - ") + c.line;
    }
    EXPECT_EQ(capture(event_processing), expected);
    EXPECT_TRUE(fake.events.empty());
    EXPECT_EQ(event_parameter, 0x0003);
    EXPECT_EQ(capture(event_processing), "") << "an empty FIFO prints nothing";
}

TEST_F(Printers, ReceivedMessageIsReadAndPrintedAsItIs)
{
    static const char kText[] = "Hello World\n";
    fake.events.push_back({0x0140, 0x0000});
    fake.events.push_back({0x0240, 0x0000});
    // sizeof kText counts the terminating zero, so 13 bytes are sent and the printer writes that
    // zero too. The expected text appends it as a separate one-character string, since a zero
    // inside a literal would end the conversion to std::string.
    fake.messages.push_back(frame(0x8426, 0x8427, kText, sizeof kText));
    EXPECT_EQ(capture(event_processing),
              std::string("  TN_READ_EVT - SEND_MSG - Report: 0x0000\n"
                          "  TN_READ_EVT - RECEIVE_MSG\n"
                          "  TN_READ_MSG - From ID(0x8426) to ID(0x8427) - MSG: Hello World\n") +
                  std::string(1, '\0') + "\n");

    // A failed read, and a length past the frame's data (never read beyond it).
    fake.events.push_back({0x0240, 0});
    fake.message_status = 0x60000005;
    std::string failed = capture(event_processing);
    // rfind with position 0 can only match at the start, so this checks the beginning of the
    // output and leaves the wording of the error text open.
    EXPECT_EQ(failed.rfind("  TN_READ_EVT - RECEIVE_MSG\nERROR - ", 0), 0u) << failed;
    fake.message_status = 0;
    FIP_MSG_FRAME big = frame(0x0001, 0x0002, std::string(256, 'x').data(), 256);
    // The length is overwritten after frame() has filled the data, so the header claims 65535
    // bytes. The expected output still holds just the 256 x characters and the newline.
    big.length = 0xFFFF;
    fake.messages.push_back(big);
    fake.events.push_back({0x0240, 0});
    EXPECT_EQ(capture(event_processing), "  TN_READ_EVT - RECEIVE_MSG\n  TN_READ_MSG - From ID(0x0001) to ID(0x0002) - MSG: " +
                                              std::string(256, 'x') + "\n");
}

// The even bits of fieldual belong to channel 1 and the odd bits to channel 2. 0x0015 has bits 0,
// 2 and 4 set and lights all three flags of channel 1; 0x002A has bits 1, 3 and 5 and does the
// same for channel 2; 0x0003 sets both Active flags alone.
TEST_F(Printers, MediumStatusLines)
{
    struct Case {
        uint16_t ba_status, fieldual;
        const char *ba_line, *channel1, *channel2;
    } cases[] = {
        {0x0001, 0x0015, "    BA_Status           : 0001h - [UNKNOWN]\n",
         "          [Channel 1 - Active: 1 - TX Error: 1 - Watchdog Error: 1]\n",
         "          [Channel 2 - Active: 0 - TX Error: 0 - Watchdog Error: 0]\n"},
        {0x8023, 0x002A, "    BA_Status           : 8023h - [SENDING ID_DAT]\n",
         "          [Channel 1 - Active: 0 - TX Error: 0 - Watchdog Error: 0]\n",
         "          [Channel 2 - Active: 1 - TX Error: 1 - Watchdog Error: 1]\n"},
        {0x8032, 0x0003, "    BA_Status           : 8032h - [WAITING SYNC. SILENT]\n",
         "          [Channel 1 - Active: 1 - TX Error: 0 - Watchdog Error: 0]\n",
         "          [Channel 2 - Active: 1 - TX Error: 0 - Watchdog Error: 0]\n"},
        {0x0000, 0x0000, "    BA_Status           : 0000h - [STOPPED]\n",
         "          [Channel 1 - Active: 0 - TX Error: 0 - Watchdog Error: 0]\n",
         "          [Channel 2 - Active: 0 - TX Error: 0 - Watchdog Error: 0]\n"},
    };
    for (const Case &c : cases) {
        // The counters get the distinct values 1 to 7, so a printer that swapped two of them would
        // fail the comparison.
        fake.medium = FIP_MEDIUM_STATUS{1, 2, 3, 4, 5, 6, 7, 0x00AB, c.ba_status, c.fieldual};
        char fieldual_line[64];
        snprintf(fieldual_line, sizeof fieldual_line, "    FIELDUAL_Status     : %04xh\n", c.fieldual);
        EXPECT_EQ(capture(medium_processing), std::string("  TN_GET_MEDIUM\n"
                                                          "    No_Error_Channel1   : 1\n"
                                                          "    No_Error_Channel2   : 2\n"
                                                          "    Error_Channel1      : 3\n"
                                                          "    Error_Channel2      : 4\n"
                                                          "    Error_No_Echo       : 5\n"
                                                          "    Error_Testp_Channel1: 6\n"
                                                          "    Error_Testp_Channel2: 7\n"
                                                          "    BA_Current_Macrocyle: 00abh\n") +
                                                  c.ba_line + fieldual_line + c.channel1 + c.channel2);
    }
    // On failure the error line replaces the whole block: no counters follow, the status is in hex
    // without a prefix, and the line has no newline.
    fake.medium_status = 0x30004009;
    EXPECT_EQ(capture(medium_processing), "  TN_GET_MEDIUM error: 30004009");
}

}  // namespace

// Stand-ins for the library's calls (the program's own definitions are found
// before the library's).
extern "C" uint32_t TN_READ_EVT(uint16_t *code, uint16_t *parameter)
{
    if (fake.events.empty())
        return 0x60000004;   // event FIFO empty
    *code = fake.events.front().first;
    *parameter = fake.events.front().second;
    // Removing the event is what lets a reading loop end; otherwise the same event would come back
    // on each call.
    fake.events.pop_front();
    return 0;
}

extern "C" uint32_t TN_READ_MSG(FIP_MSG_FRAME *frame)
{
    // A forced failure is returned before the queue is touched, so a queued message would still be
    // there for a later read.
    if (fake.message_status != 0)
        return fake.message_status;
    if (fake.messages.empty())
        return 0x60000005;
    *frame = fake.messages.front();
    fake.messages.pop_front();
    return 0;
}

extern "C" uint32_t TN_GET_MEDIUM(FIP_MEDIUM_STATUS *medium)
{
    // A forced failure leaves the caller's record unwritten.
    if (fake.medium_status != 0)
        return fake.medium_status;
    *medium = fake.medium;
    return 0;
}
