/*
 * Drives the station file reader with small XML texts and checks the record it returns field by
 * field. Most tests hand a fragment to the fixture, which wraps it in the root element, writes it
 * to a private directory and reads it back; a few read prepared files instead. The tables pin down
 * how numbers, keywords, attributes and repeated elements are taken, how lists are counted and
 * ordered, and which input gives no record at all. Counts are asserted before arrays are indexed,
 * since an empty list has a null array.
 */
#include "config/support.h"

#include <tarnova/conf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using conftest::ConfPtr;
using conftest::TempDir;

// gtest builds a new fixture object for each test, so tests share no directory and no file.
class XmlReader : public ::testing::Test {
protected:
    // Reads <StationConfiguration> with the given children.
    ConfPtr station(const std::string &children)
    {
        // The children go in verbatim, so they must be well formed themselves; a stray '<' or '&'
        // would make the whole file unreadable and the result null.
        return file("<?xml version=\"1.0\"?>\n<StationConfiguration>" + children + "</StationConfiguration>\n");
    }
    ConfPtr file(const std::string &text)
    {
        // The same name is truncated and rewritten on each call, which lets a table loop call this
        // again and again. The path stays valid because dir_ lives as long as the test.
        const std::string path = dir_.write("station.xml", text);
        return ConfPtr(xml_to_fipuserconf(path.c_str()));
    }

    TempDir dir_;
};

// Copies one instruction text out of its fixed slot. Any program other than 1 selects the second
// array, and the index is not checked, so callers assert the count first: the array is null when
// the count is 0.
std::string instruction(const FIP_ARBITER *ba, int program, int index)
{
    const auto *texts = program == 1 ? ba->ba_1_instructions : ba->ba_2_instructions;
    // Never read past the 20 bytes, whatever they hold.
    return std::string(texts[index], strnlen(texts[index], FIP_BA_INSTRUCTION_SIZE));
}

// One prepared file with all sections filled, so that a value landing in the wrong field or
// section shows up. The later tests take the rules one at a time.
TEST_F(XmlReader, FullStationFile)
{
    ConfPtr conf(xml_to_fipuserconf(conftest::fixture("station_full.xml").c_str()));
    ASSERT_NE(conf, nullptr);
    EXPECT_STREQ(conf->this_station->subscriber_name, "Station zero");
    EXPECT_EQ(conftest::val(conf->this_station->subscriber_number), 5);
    EXPECT_EQ(conftest::val(conf->speed), 2);
    EXPECT_EQ(conftest::val(conf->t_slot), 1);
    EXPECT_EQ(conftest::val(conf->silence), 40);
    EXPECT_EQ(conftest::val(conf->turn_around), 20);
    EXPECT_EQ(conftest::val(conf->frame_type), 1);
    EXPECT_EQ(conftest::val(conf->is_arbiter), 1);

    const FIP_ARBITER *ba = conf->arbiter;
    EXPECT_EQ(conftest::val(ba->ba_max_subscriber_number), 31);
    EXPECT_EQ(conftest::val(ba->ba_priority), 3);
    EXPECT_EQ(conftest::val(ba->ba_max_priority), 7);
    EXPECT_EQ(conftest::val(ba->ba_optimization), 2);
    // Has to be an ASSERT: the loop below indexes six entries and would run past a shorter array.
    ASSERT_EQ(conftest::val(ba->nb_ba_1_instructions), 6);
    const char *program1[] = {"SEND_ID_DAT(0x0105)", "SEND_ID_MSG(0x0105)", "SEND_APER(5)",
                              "SEND_MSG(10)",        "WAIT_TIME(2000)",     "NEXT_MACRO()"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(instruction(ba, 1, i), program1[i]);
    ASSERT_EQ(conftest::val(ba->nb_ba_2_instructions), 3);
    EXPECT_EQ(instruction(ba, 2, 0), "SEND_ID_DAT(0x0106)");
    EXPECT_EQ(instruction(ba, 2, 1), "WAIT_TIME(1000)");
    EXPECT_EQ(instruction(ba, 2, 2), "NEXT_MACRO()");

    ASSERT_EQ(conftest::val(conf->nb_messages), 2);
    const FIP_USERMSG &m0 = conf->messages[0];
    EXPECT_EQ(conftest::val(m0.type), 0x01);
    EXPECT_EQ(conftest::val(m0.channel), 2);
    EXPECT_EQ(conftest::val(m0.acknowledgment), 1);
    EXPECT_EQ(conftest::val(m0.source_identifier), 0x0105);
    EXPECT_EQ(conftest::val(m0.destination_identifier), 0x0106);
    EXPECT_EQ(conftest::val(m0.source_segment), 0);
    EXPECT_EQ(conftest::val(m0.destination_segment), 1);
    const FIP_USERMSG &m1 = conf->messages[1];
    // File transfer bit set and emission bit 0x01 clear: a message this station receives.
    EXPECT_EQ(conftest::val(m1.type), 0x80);
    EXPECT_EQ(conftest::val(m1.channel), 0);
    EXPECT_EQ(conftest::val(m1.acknowledgment), 0);
    EXPECT_EQ(conftest::val(m1.source_identifier), 0x0106);
    EXPECT_EQ(conftest::val(m1.destination_segment), 0);

    // Sorted by identifier: the file gives 0x0106 first.
    ASSERT_EQ(conftest::val(conf->nb_variables), 2);
    const FIP_USERVAR &v0 = conf->variables[0];
    EXPECT_EQ(conftest::val(v0.identifier), 0x0105);
    EXPECT_EQ(conftest::val(v0.pdu), 0x40);
    EXPECT_EQ(conftest::val(v0.length), 4);
    EXPECT_EQ(conftest::val(v0.type), 0);
    EXPECT_EQ(conftest::val(v0.refreshment_type), 2);
    EXPECT_EQ(conftest::val(v0.refreshment_period), 10);
    EXPECT_EQ(conftest::val(v0.promptitude_type), 0);
    EXPECT_EQ(conftest::val(v0.promptitude_period), 0);
    EXPECT_EQ(conftest::val(v0.msg_channel), 2);
    EXPECT_EQ(conftest::val(v0.messages_service), FIP_MSG_SERVICE_EMIT | FIP_MSG_SERVICE_APERIODIC);
    const FIP_USERVAR &v1 = conf->variables[1];
    EXPECT_EQ(conftest::val(v1.identifier), 0x0106);
    EXPECT_EQ(conftest::val(v1.length), 8);
    EXPECT_EQ(conftest::val(v1.type), 1);
    EXPECT_EQ(conftest::val(v1.refreshment_type), 1);
    EXPECT_EQ(conftest::val(v1.refreshment_period), 20);
    EXPECT_EQ(conftest::val(v1.promptitude_type), 1);
    EXPECT_EQ(conftest::val(v1.promptitude_period), 40);
    // -1 means a messaging service without an emission channel. It differs from 0, which stays
    // when the variable has no messaging element at all.
    EXPECT_EQ(conftest::val(v1.msg_channel), -1);
    EXPECT_EQ(conftest::val(v1.messages_service), FIP_MSG_SERVICE_RECEIVE);

    ASSERT_EQ(conftest::val(conf->nb_tags), 2);
    const FIP_USERTAG &t0 = conf->tags[0];
    EXPECT_STREQ(t0.tag_name, "speed_setpoint");
    EXPECT_EQ(conftest::val(t0.tag_id), 1);
    EXPECT_STREQ(t0.type_name, "UInt16");
    EXPECT_EQ(conftest::val(t0.type_id), FIP_TAG_TYPE_UINT16);
    EXPECT_EQ(conftest::val(t0.access_rights), 0);
    EXPECT_STREQ(t0.description, "Motor speed set-point");
    EXPECT_EQ(conftest::val(t0.identifier), 0x0105);
    EXPECT_EQ(conftest::val(t0.start_bit), 0);
    EXPECT_EQ(conftest::val(t0.stop_bit), 15);
    EXPECT_EQ(conftest::val(t0.endianness), 0);
    const FIP_USERTAG &t1 = conf->tags[1];
    EXPECT_STREQ(t1.tag_name, "status_byte");
    EXPECT_EQ(conftest::val(t1.type_id), FIP_TAG_TYPE_UINT8);
    EXPECT_EQ(conftest::val(t1.access_rights), 1);
    EXPECT_EQ(conftest::val(t1.start_bit), 8);
    EXPECT_EQ(conftest::val(t1.endianness), 0xFF);  // 8-bit types
}

// Covers a wrong root element, broken XML, an absent file, an empty file, plain text and a root
// name in the wrong case. All of them give the same null result, so a caller cannot tell them
// apart.
TEST_F(XmlReader, NoRecordForUnreadableOrWrongFiles)
{
    const std::string missing = dir_.path() + "/absent.xml";
    // The list is built before the first pass, so its three files are already written when the
    // loop starts; absent.xml is never created.
    for (const std::string &path : {conftest::fixture("wrong_root.xml"), conftest::fixture("not_well_formed.xml"),
                                    missing, dir_.write("empty.xml", ""), dir_.write("text.xml", "Speed 2\n"),
                                    dir_.write("case.xml", "<stationconfiguration/>")}) {
        SCOPED_TRACE(path);
        // The caller reports the failure: the reader prints nothing.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        FIP_USERCONF *conf = xml_to_fipuserconf(path.c_str());
        // Both captures end before the checks run, otherwise gtest's own failure messages would be
        // swallowed with the output.
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(conf, nullptr);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
    }
    // Stands outside the loop because a std::string cannot be built from a null pointer.
    EXPECT_EQ(xml_to_fipuserconf(nullptr), nullptr);
}

// A root without useful content is still a valid station. The caller gets a record whose station
// and arbiter parts exist and can be dereferenced, while the three lists are null with a count of
// 0.
TEST_F(XmlReader, EmptyStationHasZeroedRecordsAndNoArrays)
{
    // Three ways of being empty: no children, children the reader does not know mixed with text
    // and a comment, and list elements that hold no element.
    for (const char *children : {"", "<!-- nothing -->\n  text between elements  \n<Unknown>3</Unknown>",
                                 "<Messages/><Variables>\n</Variables><Tags><!-- none --></Tags>"}) {
        SCOPED_TRACE(children);
        ConfPtr conf = station(children);
        ASSERT_NE(conf, nullptr);
        ASSERT_NE(conftest::val(conf->this_station), nullptr);
        ASSERT_NE(conftest::val(conf->arbiter), nullptr);
        const FIP_STATION zero_station{};
        const FIP_ARBITER zero_arbiter{};
        // Comparing all bytes also covers the name and the fields that no other check here
        // mentions, so leftover memory would be noticed.
        EXPECT_EQ(memcmp(conf->this_station, &zero_station, sizeof(FIP_STATION)), 0);
        EXPECT_EQ(memcmp(conf->arbiter, &zero_arbiter, sizeof(FIP_ARBITER)), 0);
        // One OR over six fields is zero only when each of them is.
        EXPECT_EQ(conftest::val(conf->speed | conf->t_slot | conf->silence | conf->turn_around | conf->frame_type |
                      conf->is_arbiter),
                  0);
        EXPECT_EQ(conftest::val(conf->nb_variables), 0);
        EXPECT_EQ(conftest::val(conf->variables), nullptr);
        EXPECT_EQ(conftest::val(conf->nb_messages), 0);
        EXPECT_EQ(conftest::val(conf->messages), nullptr);
        EXPECT_EQ(conftest::val(conf->nb_tags), 0);
        EXPECT_EQ(conftest::val(conf->tags), nullptr);
    }
    ConfPtr conf(xml_to_fipuserconf(conftest::fixture("empty_station.xml").c_str()));
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conftest::val(conf->nb_variables), 0);
}

// Each text is read into an 8-bit and a 16-bit field of the same file, which separates the parsing
// rule from the cut to the field's width.
TEST_F(XmlReader, NumbersUseBaseZeroAndAreCutToTheirWidth)
{
    struct Case {
        const char *text;
        uint8_t speed;       // 8-bit field
        uint16_t identifier; // 16-bit field
    };
    // Leading white space is skipped, the prefix picks the base (0x for hexadecimal, 0 for octal),
    // and reading stops at the first character that does not fit, so "2abc" is 2 and "abc" is 0.
    // The cut keeps the low bits: 258 is 0x102, which leaves 2 in 8 bits and 258 in 16. An
    // overflowing number stops at a limit whose low 16 bits are all ones.
    const Case cases[] = {
        {"2", 2, 2},
        {"0x2", 2, 2},
        {"0X1f", 0x1F, 0x1F},
        {"   2", 2, 2},
        {"\n\t 2\n", 2, 2},
        {"2abc", 2, 2},
        {"010", 8, 8},
        {"09", 0, 0},        // octal stops at 9
        {"-1", 0xFF, 0xFFFF},
        {"+7", 7, 7},
        {"", 0, 0},
        {"abc", 0, 0},
        {"0x", 0, 0},
        {"258", 2, 258},
        {"0x12345", 0x45, 0x2345},
        {"99999999999999999999", 0xFF, 0xFFFF},  // saturates, then cut
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        ConfPtr conf = station(std::string("<Speed>") + c.text + "</Speed><Variables><Variable><ID>" + c.text +
                               "</ID></Variable></Variables>");
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(conftest::val(conf->speed), c.speed);
        ASSERT_EQ(conftest::val(conf->nb_variables), 1);
        EXPECT_EQ(conftest::val(conf->variables[0].identifier), c.identifier);
    }
}

// The element in between shows that a repeated Speed overwrites its own field and leaves its
// neighbours alone.
TEST_F(XmlReader, LaterElementWins)
{
    ConfPtr conf = station("<Speed>1</Speed><TSlot>2</TSlot><Speed>3</Speed>");
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conftest::val(conf->speed), 3);
    EXPECT_EQ(conftest::val(conf->t_slot), 2);
}

// The same text is put into both elements, so a keyword of one is also tried as an unknown word in
// the other. Case and surrounding white space count, and an unmatched word gives 0, the same value
// as OPTIMIZATION_0.
TEST_F(XmlReader, KeywordsMatchExactly)
{
    struct Case {
        const char *text;
        uint8_t frame_type;
        uint8_t optimization;
    };
    const Case cases[] = {
        {"WorldFIP", 1, 0},      {"SlowFIP", 2, 0},          {"FIP", 0, 0},
        {"worldfip", 0, 0},      {" WorldFIP", 0, 0},        {"WorldFIP\n", 0, 0},
        {"", 0, 0},              {"OPTIMIZATION_0", 0, 0},   {"OPTIMIZATION_1", 0, 1},
        {"OPTIMIZATION_3", 0, 3}, {"OPTIMIZATION_4", 0, 0},  {"optimization_2", 0, 0},
        {"OPTIMIZATION_2 ", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        // The arbiter must be enabled here, or BAOptimization would not be read and the expected
        // values above 0 would fail.
        ConfPtr conf = station(std::string("<FrameType>") + c.text + "</FrameType><BusArbiter enabled=\"true\">" +
                               "<BAOptimization>" + c.text + "</BAOptimization></BusArbiter>");
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(conftest::val(conf->frame_type), c.frame_type);
        EXPECT_EQ(conftest::val(conf->arbiter->ba_optimization), c.optimization);
    }
}

// The attribute must be exactly "true". With any other value in the table, or without the
// attribute, the content is skipped and the fields keep their zeros.
TEST_F(XmlReader, BusArbiterReadOnlyWhenEnabledIsTrue)
{
    // Identical for all cases, so a difference in the result can only come from the opening tag.
    const std::string children = "<BAPriority>4</BAPriority><BAMaxSubscriberNumber>9</BAMaxSubscriberNumber>"
                                 "<BAScanTable number=\"1\"><WAIT>5</WAIT></BAScanTable>";
    struct Case {
        const char *opening;
        bool read;
    };
    const Case cases[] = {
        {"<BusArbiter enabled=\"true\">", true},  {"<BusArbiter enabled=\"True\">", false},
        {"<BusArbiter enabled=\"1\">", false},    {"<BusArbiter enabled=\" true\">", false},
        {"<BusArbiter enabled=\"\">", false},     {"<BusArbiter>", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opening);
        ConfPtr conf = station(std::string(c.opening) + children + "</BusArbiter>");
        ASSERT_NE(conf, nullptr);
        // The arbiter record exists even when the element is ignored; callers look at is_arbiter,
        // not at the pointer, to learn whether the station arbitrates.
        ASSERT_NE(conftest::val(conf->arbiter), nullptr);
        EXPECT_EQ(conftest::val(conf->is_arbiter), c.read ? 1 : 0);
        EXPECT_EQ(conftest::val(conf->arbiter->ba_priority), c.read ? 4 : 0);
        EXPECT_EQ(conftest::val(conf->arbiter->ba_max_subscriber_number), c.read ? 9 : 0);
        EXPECT_EQ(conftest::val(conf->arbiter->nb_ba_1_instructions), c.read ? 1 : 0);
        EXPECT_EQ(conftest::val(conf->arbiter->ba_1_instructions == nullptr), !c.read);
    }
}

// An instruction text is an opening chosen by the element name, then the element's content, then a
// closing parenthesis. Several openings can be written in two ways, such as ID_DAT and
// SEND_ID_DAT.
TEST_F(XmlReader, InstructionOpenings)
{
    struct Case {
        const char *element;
        const char *content;
        const char *text;
    };
    // A slot holds 19 characters and a zero. "SEND_ID_DAT(" takes 12, so "0x0101" and the
    // parenthesis just fit, while "0x01010" fills the slot and the parenthesis is lost. "TESTP("
    // takes 6 and leaves room for 13 characters of content.
    const Case cases[] = {
        {"ID_DAT", "0x0101", "SEND_ID_DAT(0x0101)"},
        {"SEND_ID_DAT", "0x0101", "SEND_ID_DAT(0x0101)"},
        {"ID_MSG", "0x0202", "SEND_ID_MSG(0x0202)"},
        {"SEND_ID_MSG", "0x0202", "SEND_ID_MSG(0x0202)"},
        {"SEND_MSG", "123456789", "SEND_MSG(123456789)"},
        {"SEND_APER", "12345678", "SEND_APER(12345678)"},
        {"NEXT_MACRO", "", "NEXT_MACRO()"},
        {"NEXT_MACRO", "1234567", "NEXT_MACRO(1234567)"},
        {"SUSPEND", "1234567890", "SUSPEND(1234567890)"},
        {"WAIT", "1000", "WAIT_TIME(1000)"},
        {"WAIT_TIME", "12345678", "WAIT_TIME(12345678)"},
        {"WAIT_SYNC", "7", "WAIT_SYNC(7)"},
        {"TESTP", "123456789012", "TESTP(123456789012)"},
        {"TESTP", " 1 ", "TESTP( 1 )"},  // content unchanged
        // Longer contents are cut at the text's 19 characters.
        {"ID_DAT", "0x01010", "SEND_ID_DAT(0x01010"},
        {"TESTP", "12345678901234567890", "TESTP(1234567890123"},
        // Other names count but leave an empty text.
        {"JUMP", "3", ""},
        {"id_dat", "0x0101", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.element) + " '" + c.content + "'");
        // The tested instruction sits between two known ones. A text that ran over its slot, or an
        // unknown name that took no slot, would disturb the neighbours checked below.
        ConfPtr conf = station(std::string("<BusArbiter enabled=\"true\"><BAScanTable number=\"2\"><WAIT>1</WAIT><") +
                               c.element + ">" + c.content + "</" + c.element +
                               "><NEXT_MACRO/></BAScanTable></BusArbiter>");
        ASSERT_NE(conf, nullptr);
        const FIP_ARBITER *ba = conf->arbiter;
        // Three even for an unknown name: the count follows the element children, not the
        // instructions that were understood.
        ASSERT_EQ(conftest::val(ba->nb_ba_2_instructions), 3);
        EXPECT_EQ(instruction(ba, 2, 0), "WAIT_TIME(1)");
        EXPECT_EQ(instruction(ba, 2, 1), c.text);
        // The last byte of the slot must be zero even when the text was cut, so that the slot can
        // be used as a C string.
        EXPECT_EQ(conftest::val(ba->ba_2_instructions[1][FIP_BA_INSTRUCTION_SIZE - 1]), '\0');
        EXPECT_EQ(instruction(ba, 2, 2), "NEXT_MACRO()");
        // Filling program 2 must leave program 1 without count or array.
        EXPECT_EQ(conftest::val(ba->nb_ba_1_instructions), 0);
        EXPECT_EQ(conftest::val(ba->ba_1_instructions), nullptr);
    }
}

// The number attribute is read like the other numbers and cut to 8 bits, then 1 or 2 picks the
// program. Any other number in the table, or none, drops the instructions.
TEST_F(XmlReader, ScanTableNumberSelectsTheProgram)
{
    struct Case {
        const char *tables;
        uint16_t count1, count2;
        const char *first1;  // first text of program 1, when any
    };
    // 257 is 0x101, so its low 8 bits select program 1. In the last two cases the order matters: a
    // second table numbered 1 takes the place of the first, while one numbered 4 leaves it as it
    // was.
    const Case cases[] = {
        {"<BAScanTable number=\"1\"><WAIT>1</WAIT></BAScanTable>", 1, 0, "WAIT_TIME(1)"},
        {"<BAScanTable number=\"0x2\"><WAIT>1</WAIT><WAIT>2</WAIT></BAScanTable>", 0, 2, nullptr},
        {"<BAScanTable number=\"257\"><WAIT>1</WAIT></BAScanTable>", 1, 0, "WAIT_TIME(1)"},  // 8 bits
        {"<BAScanTable><WAIT>1</WAIT></BAScanTable>", 0, 0, nullptr},
        {"<BAScanTable number=\"3\"><WAIT>1</WAIT></BAScanTable>", 0, 0, nullptr},
        {"<BAScanTable number=\"0\"><WAIT>1</WAIT></BAScanTable>", 0, 0, nullptr},
        {"<BAScanTable number=\"1\"></BAScanTable>", 0, 0, nullptr},
        // A second table of the same number replaces the first.
        {"<BAScanTable number=\"1\"><WAIT>1</WAIT><WAIT>2</WAIT></BAScanTable>"
         "<BAScanTable number=\"1\"><SUSPEND>9</SUSPEND></BAScanTable>",
         1, 0, "SUSPEND(9)"},
        {"<BAScanTable number=\"1\"><WAIT>1</WAIT></BAScanTable>"
         "<BAScanTable number=\"4\"><SUSPEND>9</SUSPEND></BAScanTable>",
         1, 0, "WAIT_TIME(1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tables);
        ConfPtr conf = station(std::string("<BusArbiter enabled=\"true\">") + c.tables + "</BusArbiter>");
        ASSERT_NE(conf, nullptr);
        const FIP_ARBITER *ba = conf->arbiter;
        EXPECT_EQ(conftest::val(ba->nb_ba_1_instructions), c.count1);
        EXPECT_EQ(conftest::val(ba->nb_ba_2_instructions), c.count2);
        // Count and pointer go together: a program with no instructions has no array, also when
        // its table was present but empty.
        EXPECT_EQ(conftest::val(ba->ba_1_instructions == nullptr), c.count1 == 0);
        EXPECT_EQ(conftest::val(ba->ba_2_instructions == nullptr), c.count2 == 0);
        // The count is tested again because a failed EXPECT above does not stop the loop, and the
        // array would then be null.
        if (c.first1 != nullptr && ba->nb_ba_1_instructions > 0) {
            EXPECT_EQ(instruction(ba, 1, 0), c.first1);
        }
    }
}

// The type byte is built from two bits, 0x01 for emission and 0x80 for file transfer, so an
// emitted transfer is 0x81.
TEST_F(XmlReader, MessageTypeAndAttributes)
{
    struct Case {
        const char *types;  // one or more Type elements
        uint8_t type, channel, acknowledgment;
    };
    // Only the exact text "toReceive" means reception; an empty text, or one with a leading space,
    // counts as emission. The flags need exactly "true", and the channel is cut to 8 bits, so
    // 0x104 becomes 4.
    const Case cases[] = {
        {"<Type>toReceive</Type>", 0x00, 0, 0},
        {"<Type fileTransferEnabled=\"true\">toReceive</Type>", 0x80, 0, 0},
        {"<Type>toSend</Type>", 0x01, 0, 0},
        {"<Type></Type>", 0x01, 0, 0},
        {"<Type> toReceive</Type>", 0x01, 0, 0},
        {"<Type ackRequestEnabled=\"true\" emissionChannel=\"3\" fileTransferEnabled=\"true\">x</Type>", 0x81, 3, 1},
        {"<Type ackRequestEnabled=\"yes\" emissionChannel=\"0x104\">x</Type>", 0x01, 4, 0},
        {"<Type fileTransferEnabled=\"TRUE\">x</Type>", 0x01, 0, 0},
        // Reception keeps the channel and acknowledgement read before.
        {"<Type ackRequestEnabled=\"true\" emissionChannel=\"5\">x</Type><Type>toReceive</Type>", 0x00, 5, 1},
        // Emission resets them.
        {"<Type ackRequestEnabled=\"true\" emissionChannel=\"5\">x</Type><Type>x</Type>", 0x01, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.types);
        // The elements around Type are the same in all cases and show that its handling leaves the
        // addresses alone. Their values also test the cuts: -1 becomes 0xFFFF in 16 bits, and
        // 0x101 becomes 1 in 8 bits.
        ConfPtr conf = station(std::string("<Messages><Message><SourceID>0x10</SourceID>") + c.types +
                               "<DestinationID>-1</DestinationID><SourceSegment>0x101</SourceSegment>"
                               "<DestinationSegment>2</DestinationSegment></Message></Messages>");
        ASSERT_NE(conf, nullptr);
        ASSERT_EQ(conftest::val(conf->nb_messages), 1);
        const FIP_USERMSG &m = conf->messages[0];
        EXPECT_EQ(conftest::val(m.type), c.type);
        EXPECT_EQ(conftest::val(m.channel), c.channel);
        EXPECT_EQ(conftest::val(m.acknowledgment), c.acknowledgment);
        EXPECT_EQ(conftest::val(m.source_identifier), 0x10);
        EXPECT_EQ(conftest::val(m.destination_identifier), 0xFFFF);
        EXPECT_EQ(conftest::val(m.source_segment), 1);
        EXPECT_EQ(conftest::val(m.destination_segment), 2);
    }
}

// One byte collects the services of a variable: 0x01 for reception, 0x02 for emission and 0x40 for
// aperiodic requests. The channel is stored apart as a signed number, so that -1 can stand for
// none.
TEST_F(XmlReader, MessagingAndAperiodicServices)
{
    struct Case {
        const char *services;
        uint8_t messages_service;
        int16_t msg_channel;
    };
    // A messaging element without emission sets the channel to -1 even if it names one, and so
    // does emission without a channel attribute. An aperiodic element leaves the channel alone.
    // 0x10007 is cut to 16 bits and gives 7. In the last case the emission bit stays while the
    // channel goes back to -1, so the bit alone does not prove that a channel is set.
    const Case cases[] = {
        {"", 0, 0},
        {"<MessagingService receptionEnabled=\"true\"/>", 0x01, -1},
        {"<MessagingService emissionEnabled=\"true\" emissionChannel=\"2\"/>", 0x02, 2},
        {"<MessagingService emissionEnabled=\"true\"/>", 0x02, -1},
        {"<MessagingService emissionEnabled=\"false\" emissionChannel=\"2\"/>", 0x00, -1},
        {"<MessagingService receptionEnabled=\"true\" emissionEnabled=\"true\" emissionChannel=\"8\"/>", 0x03, 8},
        {"<MessagingService emissionEnabled=\"true\" emissionChannel=\"0x10007\"/>", 0x02, 7},
        {"<AperiodicService requestEnabled=\"true\"/>", 0x40, 0},
        {"<AperiodicService requestEnabled=\"1\"/>", 0x00, 0},
        // Bits add up over several elements; the channel follows the last one.
        {"<AperiodicService requestEnabled=\"true\"/><MessagingService receptionEnabled=\"true\"/>"
         "<MessagingService emissionEnabled=\"true\" emissionChannel=\"1\"/>",
         0x43, 1},
        {"<MessagingService emissionEnabled=\"true\" emissionChannel=\"1\"/><MessagingService/>", 0x02, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.services);
        ConfPtr conf = station(std::string("<Variables><Variable><ID>0x200</ID>") + c.services +
                               "</Variable></Variables>");
        ASSERT_NE(conf, nullptr);
        ASSERT_EQ(conftest::val(conf->nb_variables), 1);
        EXPECT_EQ(conftest::val(conf->variables[0].messages_service), c.messages_service);
        EXPECT_EQ(conftest::val(conf->variables[0].msg_channel), c.msg_channel);
    }
}

// Type and period are attributes here, unlike the other variable fields, which come from element
// text. A missing attribute gives 0.
TEST_F(XmlReader, RefreshmentAndPromptitudeAttributes)
{
    ConfPtr conf = station("<Variables><Variable><Refreshment type=\"2\"/><Promptitude period=\"0x10064\">9</Promptitude>"
                           "<Type>-1</Type><PDU>0x40</PDU><Length>130</Length></Variable></Variables>");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(conftest::val(conf->nb_variables), 1);
    const FIP_USERVAR &v = conf->variables[0];
    EXPECT_EQ(conftest::val(v.refreshment_type), 2);
    EXPECT_EQ(conftest::val(v.refreshment_period), 0);
    EXPECT_EQ(conftest::val(v.promptitude_type), 0);       // content is not read
    EXPECT_EQ(conftest::val(v.promptitude_period), 0x64);  // cut to 16 bits
    EXPECT_EQ(conftest::val(v.type), 0xFF);
    EXPECT_EQ(conftest::val(v.pdu), 0x40);
    EXPECT_EQ(conftest::val(v.length), 130);  // judged later by the table builder, not here
}

// The array is sorted although the file need not be, so its order cannot be used to find an
// entry's place in the file.
TEST_F(XmlReader, VariablesSortedByIdentifier)
{
    struct Case {
        const char *entries;
        std::vector<uint16_t> identifiers;
    };
    // Equal identifiers are both kept: the reader does not refuse duplicates. An element of an
    // unknown name still counts, and since its identifier is 0 it moves to the front.
    const Case cases[] = {
        {"<Variable><ID>0x0300</ID></Variable><Variable><ID>0x0100</ID></Variable>"
         "<Variable><ID>0x0200</ID></Variable>",
         {0x0100, 0x0200, 0x0300}},
        // An element of another name takes a place and stays all zero.
        {"<Variable><ID>0x0300</ID></Variable><Other><ID>0x0050</ID></Other><Variable><ID>0x0100</ID></Variable>",
         {0x0000, 0x0100, 0x0300}},
        // Unsigned comparison: 0xFFFF is the highest.
        {"<Variable><ID>-1</ID></Variable><Variable><ID>0x8000</ID></Variable><Variable><ID>1</ID></Variable>",
         {0x0001, 0x8000, 0xFFFF}},
        {"<Variable><ID>5</ID></Variable><!-- c --><Variable><ID>5</ID></Variable>", {5, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entries);
        ConfPtr conf = station(std::string("<Variables>") + c.entries + "</Variables>");
        ASSERT_NE(conf, nullptr);
        // The expected list also fixes the count, and the assertion keeps the loop below inside
        // the array.
        ASSERT_EQ(conftest::val(conf->nb_variables), c.identifiers.size());
        for (size_t i = 0; i < c.identifiers.size(); ++i)
            EXPECT_EQ(conftest::val(conf->variables[i].identifier), c.identifiers[i]) << "index " << i;
    }
    // The other field values travel with their identifier.
    ConfPtr conf = station("<Variables><Variable><ID>9</ID><Length>90</Length></Variable>"
                           "<Other/><Variable><ID>3</ID><Length>30</Length></Variable></Variables>");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(conftest::val(conf->nb_variables), 3);
    // This is the unknown element: it stood second in the file, and its identifier 0 puts it
    // before 3 and 9.
    EXPECT_EQ(conftest::val(conf->variables[0].length), 0);
    EXPECT_EQ(conftest::val(conf->variables[1].length), 30);
    EXPECT_EQ(conftest::val(conf->variables[2].length), 90);
}

// Unlike variables, messages and tags are not sorted. Both lists give the higher number first, so
// a sort would be noticed.
TEST_F(XmlReader, MessagesAndTagsKeepFileOrder)
{
    ConfPtr conf = station("<Messages><Message><SourceID>3</SourceID></Message><Skip/>"
                           "<Message><SourceID>1</SourceID></Message></Messages>"
                           "<Tags><Tag><TagId>7</TagId></Tag><Tag><TagId>2</TagId></Tag></Tags>");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(conftest::val(conf->nb_messages), 3);
    EXPECT_EQ(conftest::val(conf->messages[0].source_identifier), 3);
    const FIP_USERMSG zero{};
    // The unknown element takes the middle place as an all-zero record. Code that walks the list
    // meets it as an ordinary entry, since nothing in the record marks it.
    EXPECT_EQ(memcmp(&conf->messages[1], &zero, sizeof(zero)), 0);
    EXPECT_EQ(conftest::val(conf->messages[2].source_identifier), 1);
    ASSERT_EQ(conftest::val(conf->nb_tags), 2);
    EXPECT_EQ(conftest::val(conf->tags[0].tag_id), 7);
    EXPECT_EQ(conftest::val(conf->tags[1].tag_id), 2);
}

// A list element found again does not add to the earlier one: three tags in two lists leave a
// single tag.
TEST_F(XmlReader, SecondListReplacesTheFirst)
{
    ConfPtr conf = station("<Tags><Tag><TagId>1</TagId></Tag><Tag><TagId>2</TagId></Tag></Tags>"
                           "<Messages><Message/></Messages>"
                           "<Tags><Tag><TagId>3</TagId></Tag></Tags><Messages/>");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(conftest::val(conf->nb_tags), 1);
    EXPECT_EQ(conftest::val(conf->tags[0].tag_id), 3);
    // The second Messages element is empty and still replaces the first, so both count and pointer
    // go back to the state without a list.
    EXPECT_EQ(conftest::val(conf->nb_messages), 0);
    EXPECT_EQ(conftest::val(conf->messages), nullptr);
}

// The type number comes from a lookup of the type name. For the 8-bit types the stored byte order
// is 0xFF whatever the file says, as a single byte has none.
TEST_F(XmlReader, TagTypeNameGivesTypeIdAndEndianness)
{
    struct Case {
        const char *type_name;
        const char *endianness;
        uint16_t type_id;
        uint8_t stored_endianness;
    };
    // "uint8" and "Bool" both get number 0, but the unknown name keeps the byte order from the
    // file while Bool gets 0xFF. For "String" the 0xFF is just -1 cut to 8 bits. "Double" shows
    // that a byte order other than 0 or 1 is stored as given.
    const Case cases[] = {
        {"Bool", "0", 0, 0xFF},     {"Int8", "1", 1, 0xFF},    {"UInt8", "0", 2, 0xFF},
        {"Int16", "0", 3, 0},       {"UInt16", "1", 4, 1},     {"Int32", "0", 5, 0},
        {"UInt32", "0", 6, 0},      {"Int64", "0", 7, 0},      {"UInt64", "0", 8, 0},
        {"Float", "0", 9, 0},       {"Double", "2", 10, 2},    {"Ascii", "0", 11, 0},
        {"Hexa", "0", 14, 0},       {"uint8", "0", 0, 0},      {"Int8 ", "0", 0, 0},
        {"String", "-1", 0, 0xFF},  {"", "0", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("type '") + c.type_name + "'");
        // Endianness comes before TypeName on purpose here: the value is already read when the
        // type turns out to be an 8-bit one, and it must still end up as 0xFF.
        ConfPtr conf = station(std::string("<Tags><Tag><Endianness>") + c.endianness + "</Endianness><TypeName>" +
                               c.type_name + "</TypeName></Tag></Tags>");
        ASSERT_NE(conf, nullptr);
        ASSERT_EQ(conftest::val(conf->nb_tags), 1);
        EXPECT_STREQ(conf->tags[0].type_name, c.type_name);
        EXPECT_EQ(conftest::val(conf->tags[0].type_id), c.type_id);
        EXPECT_EQ(conftest::val(conf->tags[0].endianness), c.stored_endianness);
    }
}

// Texts keep white space and are cut to 254 characters with their zero.
TEST_F(XmlReader, TextsAreCopiedWholeButBounded)
{
    // Both sides are std::string, so a stored text that ran on past its zero would differ in
    // length as well.
    struct Case {
        std::string text;
        std::string stored;
    };
    // The longest text that is stored whole. One more character is dropped without an error, so
    // two long names with the same first 254 characters become equal.
    const std::string a254(254, 'a');
    const Case cases[] = {
        {"  two words \n", "  two words \n"},
        {"", ""},
        {a254, a254},
        {a254 + "b", a254},
        {std::string(4000, 'c'), std::string(254, 'c')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.size());
        // The same text fills four fields at once, with short numeric fields after them in the
        // file, so a copy that wrote too far would change a value checked below.
        ConfPtr conf = station("<SubscriberName>" + c.text + "</SubscriberName><Tags><Tag><TagName>" + c.text +
                               "</TagName><TypeName>" + c.text + "</TypeName><Description>" + c.text +
                               "</Description><TagId>0x4321</TagId><AccessRights>1</AccessRights>"
                               "<Identifier>0x55</Identifier></Tag></Tags>");
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(std::string(conf->this_station->subscriber_name), c.stored);
        ASSERT_EQ(conftest::val(conf->nb_tags), 1);
        const FIP_USERTAG &t = conf->tags[0];
        EXPECT_EQ(std::string(t.tag_name), c.stored);
        EXPECT_EQ(std::string(t.type_name), c.stored);
        EXPECT_EQ(std::string(t.description), c.stored);
        // The fields after each text are untouched by a long text.
        EXPECT_EQ(conftest::val(t.tag_id), 0x4321);
        // None of these texts is a known type name, and they are stored all the same; the lookup
        // result does not decide whether the text is kept.
        EXPECT_EQ(conftest::val(t.type_id), 0);
        EXPECT_EQ(conftest::val(t.access_rights), 1);
        EXPECT_EQ(conftest::val(t.identifier), 0x55);
    }
}

// An element's text is the text of all its descendants joined in file order, with entities
// replaced. This holds for numbers too: the 3 inside the nested element is read as the speed.
TEST_F(XmlReader, TextOfNestedElementsAndEntities)
{
    ConfPtr conf = station("<SubscriberName>A<b>B</b>&amp;C</SubscriberName><Speed><x>3</x></Speed>");
    ASSERT_NE(conf, nullptr);
    EXPECT_STREQ(conf->this_station->subscriber_name, "AB&C");
    EXPECT_EQ(conftest::val(conf->speed), 3);
}

// A list's count is 16 bits: a list with more element children than that
// gives no record instead of a count that does not match its array.
TEST_F(XmlReader, ListsBeyond65535EntriesGiveNoRecord)
{
    // Builds the oversized lists. Reserving the full length first avoids repeated copying while
    // more than 65000 elements are appended.
    auto repeated = [](const char *element, size_t n) {
        std::string s;
        s.reserve(n * (strlen(element) + 1));
        for (size_t i = 0; i < n; ++i)
            s += element;
        return s;
    };
    struct Case {
        const char *list;
        const char *entry;
        size_t n;
        bool accepted;
    };
    // 65535 is the highest value of a 16-bit count. 65536 would wrap to 0 and 65537 to 1, leaving
    // a count far below the number of entries. Elements of an unknown name such as V use up the
    // limit as well, because they take a place in the array.
    const Case cases[] = {
        {"Messages", "<Message/>", 65535, true},  {"Messages", "<Message/>", 65536, false},
        {"Variables", "<V/>", 65536, false},      {"Tags", "<Tag/>", 65537, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " " + std::to_string(c.n));
        ConfPtr conf = station(std::string("<") + c.list + ">" + repeated(c.entry, c.n) + "</" + c.list + ">");
        EXPECT_EQ(conf != nullptr, c.accepted);
        // The one accepted case is a Messages list, so the check can name nb_messages directly;
        // another accepted list would need its own count here.
        if (conf) {
            EXPECT_EQ(conftest::val(conf->nb_messages), 65535);
        }
    }
    // The same limit holds for the instructions of a scan table. Too many of them refuse the whole
    // station, not just the arbiter part.
    ConfPtr conf = station("<BusArbiter enabled=\"true\"><BAScanTable number=\"1\">" + repeated("<WAIT/>", 65536) +
                           "</BAScanTable></BusArbiter>");
    EXPECT_EQ(conf, nullptr);
}

} // namespace
