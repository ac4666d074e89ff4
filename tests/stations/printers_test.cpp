// The harness's record printers and keyboard poll, in process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "station.h"

namespace {

// Returns what print writes to standard output. The flush comes before the capture ends, so text
// still in stdio's buffer is included.
template <typename F>
std::string capture(F &&print)
{
    testing::internal::CaptureStdout();
    print();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Each row varies the three coded fields, while the other fields stay fixed. Types 0 and 14 lie
// just outside the named ones in the table, and speed 3 and impedance 2 have no name either, so
// each falls back to its own UNKNOWN text.
TEST(DevicePrinter, SevenLinesByTypeSpeedAndImpedance)
{
    struct Case {
        uint32_t type, speed, impedance;
        const char *type_name, *speed_name, *impedance_name;
    } cases[] = {
        {1, 0, 0, "BOARD_PCI", "SPEED_31K25", "IMPEDANCE_150"},
        {2, 1, 1, "BOARD_PCIE", "SPEED_1M", "IMPEDANCE_120"},
        {6, 2, 2, "BOARD_PXIE", "SPEED_2M5 or SPEED_5M", "UNKNOWN_IMPEDANCE"},
        {10, 3, 0, "BOARD_PCIE104_OPT", "UNKNOWN_SPEED", "IMPEDANCE_150"},
        {12, 2, 0, "BOARD_PXIE_OPT", "SPEED_2M5 or SPEED_5M", "IMPEDANCE_150"},
        {13, 0, 0, "BOARD_PORTABLE", "SPEED_31K25", "IMPEDANCE_150"},
        {14, 0, 0, "UNKNOWN_TYPE", "SPEED_31K25", "IMPEDANCE_150"},
        {0, 0, 0, "UNKNOWN_TYPE", "SPEED_31K25", "IMPEDANCE_150"},
    };
    for (const Case &c : cases) {
        FIP_DEVICECONF d;
        // Zeroing first gives a defined value to whatever fields or padding the assignments below
        // do not reach.
        memset(&d, 0, sizeof d);
        d.device_type = c.type;
        d.device_index = 9;
        d.product_number = 0x00A1B2C3;
        // The version parts are printed in decimal and joined by dots, so 1, 2 and 30 give 1.2.30,
        // whereas the index and product number are printed in hex with leading zeros.
        d.device_version[0] = 1;
        d.device_version[1] = 2;
        d.device_version[2] = 30;
        d.fip_speed = c.speed;
        d.fip_impedance = c.impedance;
        EXPECT_EQ(capture([&] { print_device_info(&d); }),
                  std::string("   device_type     : ") + c.type_name + " \n" +
                      "   device_index    : 0x0009 \n"
                      "   product_number  : 0x00a1b2c3 \n"
                      "   device_version  : 1.2.30 \n"
                      "   fip_speed       : " + c.speed_name + " \n" +
                      "   fip_impedance   : " + c.impedance_name + " \n\n")
            << c.type;
    }
}

// Shared by both ConfPrinter tests, because print_conf writes the banner before it looks at
// whether there is a record.
const char kConfBanner[] =
    "/*****************************************************************************/\n"
    "/*                              FIP_USERCONF                                 */\n"
    "/*****************************************************************************/\n";

// A null record is valid input: the banner is followed by a short note in place of the fields.
TEST(ConfPrinter, MissingRecord)
{
    EXPECT_EQ(capture([] { print_conf(nullptr); }),
              std::string(kConfBanner) + "    - user_conf               : \n        - unallocated \n");
}

// Builds a configuration with one entry in each list, so every nested block is printed once. The
// record only points at the station, arbiter, variable, message and tag, which are locals here and
// must outlive the print_conf call.
TEST(ConfPrinter, RecordFieldByField)
{
    FIP_STATION station;
    memset(&station, 0, sizeof station);
    station.subscriber_number = 200;
    strcpy(station.subscriber_name, "station one");
    // Instructions are fixed-width rows of FIP_BA_INSTRUCTION_SIZE characters. The initializer
    // fills the rest of the row with zeros, so the text is terminated.
    char program1[1][FIP_BA_INSTRUCTION_SIZE] = {"NEXT_MACRO"};
    FIP_ARBITER arbiter;
    memset(&arbiter, 0, sizeof arbiter);
    arbiter.ba_max_subscriber_number = 2;
    // The count must match the rows in program1, as the printer has only this number to go by. The
    // second program keeps count 0 and a null pointer, and its heading is printed with no rows
    // below it.
    arbiter.nb_ba_1_instructions = 1;
    arbiter.ba_1_instructions = program1;
    // The values follow the order of the fields. Length stays decimal, but the periods are printed
    // as four hex digits, so 50 appears as 0x0032; the channel is signed and appears as -1.
    FIP_USERVAR var = {0x8427, 0x40, 126, 1, 1, 50, 0, 0, -1, 0x01};
    // The two identifiers are given destination first, then source, each followed by its segment,
    // which is the order in which they are printed.
    FIP_USERMSG msg = {0x01, 0, 0, 0x8427, 0, 0x8426, 0};
    FIP_USERTAG tag;
    memset(&tag, 0, sizeof tag);
    strcpy(tag.tag_name, "t");
    strcpy(tag.type_name, "Bool");
    tag.identifier = 0x8427;
    tag.stop_bit = 0;
    // The printer shows this field as a signed number, so the bits 0xFF come out as -1.
    tag.endianness = 0xFF;
    FIP_USERCONF conf;
    memset(&conf, 0, sizeof conf);
    conf.this_station = &station;
    // print_conf shows the speed as the raw number 2; it is print_device_info that turns speeds
    // into names.
    conf.speed = 2;
    // is_arbiter stays 0 from the memset, yet the arbiter block is expected: the pointer, not the
    // flag, decides whether it is printed.
    conf.arbiter = &arbiter;
    conf.nb_variables = 1;
    conf.variables = &var;
    conf.nb_messages = 1;
    conf.messages = &msg;
    conf.nb_tags = 1;
    conf.tags = &tag;
    EXPECT_EQ(capture([&] { print_conf(&conf); }),
              std::string(kConfBanner) +
                  "    - this_station               : \n"
                  "        - subscriber_number      : 200 \n"
                  "        - subscriber_name        : station one \n"
                  "    - speed                      : 2 \n"
                  "    - t_slot                     : 0 \n"
                  "    - silence                    : 0 \n"
                  "    - turn_around                : 0 \n"
                  "    - frame_type                 : 0 \n"
                  "    - is_arbiter                 : 0 \n"
                  "    - arbiter                    : \n"
                  "        - ba_max_subscriber_number : 2 \n"
                  "        - ba_priority            : 0 \n"
                  "        - ba_max_priority        : 0 \n"
                  "        - ba_optimization        : 0 \n"
                  "        - nb_ba_1_instructions   : 1 \n"
                  "        - ba_1_instructions      : \n"
                  "            - NEXT_MACRO \n"
                  "        - nb_ba_2_instructions   : 0 \n"
                  "        - ba_2_instructions      : \n"
                  "    - nb_variables               : 1 \n"
                  "    - variables                  : \n"
                  "        - number 0 \n"
                  "            - identifier         : 0x8427 \n"
                  "            - pdu                : 0x0040 \n"
                  "            - length             : 126 \n"
                  "            - type               : 1 \n"
                  "            - refreshment_type   : 1 \n"
                  "            - refreshment_period : 0x0032 \n"
                  "            - promptitude_type   : 0 \n"
                  "            - promptitude_period : 0x0000 \n"
                  "            - msg_channel        : -1 \n"
                  "            - messages_service   : 0x01 \n"
                  "    - nb_messages                : 1 \n"
                  "    - messages                   : \n"
                  "        - number 0 \n"
                  "            - type               : 1 \n"
                  "            - channel            : 0 \n"
                  "            - acknowledgment     : 0 \n"
                  "            - destination_identifier: 0x8427  \n"
                  "            - destination_segment: 0x00  \n"
                  "            - source_identifier  : 0x8426  \n"
                  "            - source_segment     : 0x00  \n"
                  "     - nb_tags            : 1 \n"
                  "     - tags               : \n"
                  "        - number 0 \n"
                  "            - tag_name      : t \n"
                  "            - tag_id        : 0 \n"
                  "            - type_name     : Bool \n"
                  "            - type_id       : 0 \n"
                  "            - access_rights : 0 \n"
                  "            - description   :  \n"
                  "            - identifier    : 0x8427 \n"
                  "            - start_bit     : 0 \n"
                  "            - stop_bit      : 0 \n"
                  "            - endianness    : -1 \n");
}

// Standard input on a pipe for the duration of a test.
class KeyboardPoll : public ::testing::Test {
protected:
    // Keeps a duplicate of the real standard input, then puts the pipe's read end on descriptor 0,
    // where kbhit looks. If an assertion fails here, gtest skips the test body but still runs
    // TearDown.
    void SetUp() override
    {
        ASSERT_EQ(pipe(pipe_), 0);
        saved_ = dup(0);
        ASSERT_GE(saved_, 0);
        ASSERT_EQ(dup2(pipe_[0], 0), 0);
    }
    // Standard input is put back before its saved copy is closed; the other way round it would be
    // lost for the tests that follow.
    void TearDown() override
    {
        dup2(saved_, 0);
        close(saved_);
        close(pipe_[0]);
        // A test that has closed the write end itself sets it to -1. Closing the old number again
        // could hit a descriptor that was opened since.
        if (pipe_[1] >= 0) close(pipe_[1]);
    }
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

TEST_F(KeyboardPoll, SeesWaitingInputWithoutTakingIt)
{
    EXPECT_EQ(kbhit(), 0);
    ASSERT_EQ(write(pipe_[1], "q\n", 2), 2);
    // Two polls in a row both report the input, which shows that kbhit only looks and does not
    // consume. A caller that wants the key gone has to read it.
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(kbhit(), 1) << "the key stays unread";
    char buf[4] = {0};
    // Reads the descriptor directly rather than through stdio, so no bytes linger in a buffer.
    // Both bytes are taken at once, which leaves the pipe empty for the next poll.
    ASSERT_EQ(read(0, buf, sizeof buf), 2);
    EXPECT_EQ(kbhit(), 0);
    // End of input counts as a key, as the platform's select reports it.
    close(pipe_[1]);
    // Tells TearDown that this end is already closed. It was the only write end, so the read side
    // is now at end of input and polls as ready.
    pipe_[1] = -1;
    EXPECT_EQ(kbhit(), 1);
}

// The order matters: the failed changemode(1) must not leave the impression of saved settings, so
// the following changemode(0) has nothing to restore and returns 0.
TEST_F(KeyboardPoll, TerminalModeOnAPipeFailsAndRestoresNothing)
{
    EXPECT_NE(changemode(1), 0) << "a pipe has no terminal attributes";
    EXPECT_EQ(changemode(0), 0) << "nothing saved, nothing restored";
}

}  // namespace
