// Bus arbiter compiler: instruction check, size calculation, program words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tarnova/status.h>

#include "install_support.h"

using install_test::Layout;
using install_test::Station;

namespace {

struct CheckCase {
    const char *keyword;
    const char *parameter;
    // Entry of the keyword table to compare with; an index past its end, such as 9, answers like a
    // different keyword.
    uint8_t index;
    // 0 means the keyword matches and its parameter is good, 1 that the text belongs to another
    // keyword, and anything else is the error for a matching keyword with a bad parameter.
    uint32_t result;
    uint16_t value;
    const char *parameter_after;  // null: unchanged
};

// The parameter arrives with its closing parenthesis, which a successful call cuts off in place:
// "5)" becomes "5". Where the number is used, the text is also upper-cased; on any other result it
// must stay as it was.
TEST(CheckInstruction, KeywordParameterAndConversion)
{
    const CheckCase cases[] = {
        {"SEND_ID_DAT", "0x0100)", 0, 0, 0x0100, "0X0100"},
        {"SEND_ID_DAT", "0x0100)", 1, 1, 0, nullptr},            // another keyword: not this one
        {"SEND_MSG", "5)", 2, 0, 5, "5"},
        {"send_msg", "5)", 2, 1, 0, nullptr},                     // keywords are case-sensitive
        {"SEND_MSG", "5", 2, VTL_ERR_INSTALL_BA_INSTRUCTION, 0, nullptr},
        {"SEND_MSG", "", 2, VTL_ERR_INSTALL_BA_INSTRUCTION, 0, nullptr},
        {"SEND_MSG", "0x1g)", 2, 0, 1, "0X1G"},                   // conversion stops at the first non-digit
        {"SEND_MSG", "-1)", 2, 0, 0xFFFF, "-1"},
        {"SEND_MSG", "010)", 2, 0, 8, "010"},                     // octal
        {"SEND_MSG", "0x12345)", 2, 0, 0x2345, "0X12345"},        // low 16 bits
        {"SEND_MSG", "99999999999999999999)", 2, VTL_ERR_INSTALL_BA_PARAMETER, 0, nullptr},
        {"SUSPEND", "3)", 5, 0, 3, "3"},
        {"NEXT_MACRO", "anything)", 4, 0, 0, "anything"},         // parameter ignored, not upper-cased
        {"TESTP", ")", 8, 0, 0, ""},
        {"TESTP", "x", 8, VTL_ERR_INSTALL_BA_INSTRUCTION, 0, nullptr},
        {"WAIT_TIME", "1000)", 9, 1, 0, nullptr},                 // index outside the table
    };
    for (const CheckCase &t : cases) {
        SCOPED_TRACE(std::string(t.keyword) + "(" + t.parameter + " index " + std::to_string(t.index));
        // Copied into writable buffers because CheckInstruction changes the parameter text in
        // place.
        char keyword[64];
        char parameter[64];
        strcpy(keyword, t.keyword);
        strcpy(parameter, t.parameter);
        // A start value that no case expects, so a successful call that forgets to store its
        // result is noticed, also where 0 is expected.
        uint16_t value = 0xBEEF;
        EXPECT_EQ(t.result, CheckInstruction(keyword, parameter, &value, t.index));
        // The value is compared on success only; after an error or another keyword its content is
        // left open.
        if (t.result == 0) {
            EXPECT_EQ(t.value, value);
        }
        EXPECT_STREQ(t.parameter_after != nullptr ? t.parameter_after : t.parameter, parameter);
    }
}

struct SizeCase {
    std::vector<std::string> texts;
    // Both are counted in 16-bit words.
    uint32_t program, antidup;
};

// SEND_ID_DAT takes 3 program words and 2 in the antiduplication table, even for a repeated
// identifier. Three of them and a WAIT_TIME of 2 words give 9 + 2 + 1 end word = 12, and 6.
// NEXT_MACRO, SUSPEND and TESTP count 1 + 3 + 6 + 1 = 11. A macrocycle without texts counts 0, not
// even the end word.
TEST(BaSizeCalculation, CountsEachKeywordAndTheEndWord)
{
    const SizeCase cases[] = {
        {{}, 0, 0},
        {{"SEND_ID_DAT(0x0100)", "SEND_ID_DAT(0x0200)", "SEND_ID_DAT(0x0100)", "WAIT_TIME(1000)"}, 12, 6},
        {{"SEND_ID_MSG(1)", "SEND_MSG(2)", "SEND_APER(3)", "WAIT_SYNC(4)"}, 9, 0},
        {{"NEXT_MACRO()", "SUSPEND(3)", "TESTP()"}, 11, 0},
        // Texts that match no keyword exactly before "(" add nothing.
        {{"SEND_ID_DATA(1)", "  SEND_MSG(1)", "send_msg(1)", "BOGUS(1)", ""}, 1, 0},
    };
    for (const SizeCase &t : cases) {
        Station s;
        Station::set_texts(s.ba1, t.texts);
        // Macrocycle 2 stays the same in each case, 3 + 1 program words and 2 table words, which
        // shows that the two counts do not mix and gives the 6 in the total below.
        Station::set_texts(s.ba2, {"SEND_ID_DAT(5)"});
        Layout l;
        // A leftover value: the total has to be set anew, not added to.
        l.c.ba_size = 77;
        EXPECT_EQ(0u, BaSizeCalculation(s.get(), &l.c));
        EXPECT_EQ(t.program, l.c.ba_mac1_prog_size);
        EXPECT_EQ(t.antidup, l.c.ba_mac1_antidup_size);
        EXPECT_EQ(4u, l.c.ba_mac2_prog_size);
        EXPECT_EQ(2u, l.c.ba_mac2_antidup_size);
        EXPECT_EQ(t.program + t.antidup + 6, l.c.ba_size);
    }
}

struct CompileCase {
    const char *name;
    std::vector<std::string> texts;
    uint32_t result;
    // Includes room that was counted but not used: NEXT_MACRO counts one word and emits none, so
    // two of them leave two zeros behind the end word.
    std::vector<uint16_t> program;  // whole buffer
    std::vector<uint16_t> antidup;  // whole buffer
};

class Compile : public ::testing::Test {
protected:
    // Compiles texts as macrocycle 1 in an arbiter zone at 0x6C00, with the
    // antiduplication table on page 0x1C4 (base 0x1C4 * 64 - 0x6C00 = 0x500).
    uint32_t compile(Station &s, Layout &l, uint8_t speed = 1, uint8_t t_slot = 0)
    {
        // The configuration has to be complete before fip_create_network_conf, which works out the
        // zone address and the buffer sizes that fip_make_ba_prog depends on.
        s.conf.speed = speed;
        s.conf.t_slot = t_slot;
        s.conf.is_arbiter = 1;
        EXPECT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
        // The expected slot addresses rest on this zone address; if it moved, each 0x500 in the
        // tests would be wrong.
        EXPECT_EQ(0x6C00u, l.c.fip_config_ba_addr);
        return fip_make_ba_prog(s.get(), &l.c, 1, 0x1C4);
    }
};

TEST_F(Compile, ProgramWordsAndAntiduplicationTable)
{
    // Offset of the antiduplication table in the zone. A slot is two words, the identifier and a
    // 0, so the second identifier gets B + 2. SUSPEND adds its number to the same base: 3 gives
    // 0x0503, and 0xFFFF gives 0x104FF, kept as 0x04FF.
    const uint16_t B = 0x500;
    const CompileCase cases[] = {
        {"repeated identifiers share a slot",
         {"SEND_ID_DAT(0x0100)", "SEND_ID_DAT(0x0200)", "SEND_ID_DAT(0x0100)", "WAIT_TIME(1000)"}, 0,
         {0x0023, 0x0100, B, 0x0023, 0x0200, B + 2, 0x0023, 0x0100, B, 0x0010, 0x03E8, 0x0022},
         {0x0100, 0, 0x0200, 0, 0, 0}},
        {"suspend", {"SUSPEND(3)"}, 0, {0x0038, 0x0000, 0x0503, 0x0022}, {}},
        {"next macro emits nothing", {"NEXT_MACRO()", "NEXT_MACRO(xyz)"}, 0, {0x0022, 0, 0}, {}},
        {"the other keywords",
         {"SEND_ID_MSG(0x10)", "SEND_MSG(5)", "SEND_APER(0x20)", "WAIT_SYNC(7)"}, 0,
         {0x0025, 0x0010, 0x0004, 0x0005, 0x000B, 0x0020, 0x0031, 0x0007, 0x0022}, {}},
        {"suspend number wraps within 16 bits", {"SUSPEND(0xFFFF)"}, 0, {0x0038, 0, 0x04FF, 0x0022}, {}},
        {"lower-case keyword", {"send_msg(5)"}, VTL_ERR_INSTALL_BA_INSTRUCTION, {}, {}},
        {"missing parenthesis", {"SEND_MSG(5"}, VTL_ERR_INSTALL_BA_INSTRUCTION, {}, {}},
        {"no parenthesis at all", {"SEND_MSG 5"}, VTL_ERR_INSTALL_BA_INSTRUCTION, {}, {}},
        {"unknown keyword", {"BOGUS(1)"}, VTL_ERR_INSTALL_BA_INSTRUCTION, {}, {}},
        {"empty text", {"WAIT_TIME(1)", ""}, VTL_ERR_INSTALL_BA_FORMAT, {}, {}},
        {"blank text", {"   "}, VTL_ERR_INSTALL_BA_FORMAT, {}, {}},
        // The size calculation does not count these; compiling them would
        // outgrow the program's room.
        {"keyword with a longer name", {"SEND_ID_DATA(1)", "SEND_ID_DATA(2)"}, VTL_ERR_INSTALL_BA_INSTRUCTION, {}, {}},
        {"leading blanks", {"  SEND_ID_DAT(1)"}, VTL_ERR_INSTALL_BA_INSTRUCTION, {}, {}},
    };
    for (const CompileCase &t : cases) {
        SCOPED_TRACE(t.name);
        Station s;
        Station::set_texts(s.ba1, t.texts);
        Layout l;
        ASSERT_EQ(t.result, compile(s, l));
        // Error cases list no words, so there is nothing to compare.
        if (t.result != 0) continue;
        // The sizes are asserted first because the expected length decides how far the buffers are
        // read below.
        ASSERT_EQ(t.program.size(), l.c.ba_mac1_prog_size);
        ASSERT_EQ(t.antidup.size(), l.c.ba_mac1_antidup_size);
        const FIP_BA_APPLICATION_PROG *p = l.c.ba_application_prog;
        EXPECT_EQ(t.program, std::vector<uint16_t>(p->mac1_program, p->mac1_program + t.program.size()));
        EXPECT_EQ(t.antidup, std::vector<uint16_t>(p->mac1_antidup, p->mac1_antidup + t.antidup.size()));
    }
}

TEST_F(Compile, TestpCountsFiftyMillisecondsOfSlotTimesAndPrintsOnce)
{
    struct {
        uint8_t speed, t_slot;
        // 50 ms divided by the slot time: 800 slots are 62.5 us each, 500 are 100 us, 250 are 200
        // us and 25 are 2 ms.
        uint16_t slots;
    } cases[] = {{1, 0, 800}, {0, 0, 500}, {3, 1, 250}, {2, 3, 25}};
    for (const auto &t : cases) {
        Station s;
        Station::set_texts(s.ba1, {"TESTP()"});
        Layout l;
        // The capture spans the size calculation as well as the compilation, so the line may come
        // from only one of them.
        testing::internal::CaptureStdout();
        ASSERT_EQ(0u, compile(s, l, t.speed, t.t_slot));
        EXPECT_EQ("TESTP - CheckInstruction\n", testing::internal::GetCapturedStdout());
        // TESTP expands to a SUSPEND for the slot count and a SEND_ID_DAT whose slot word is 0:
        // six words, then the end word. It takes no room in the antiduplication table.
        const std::vector<uint16_t> expected = {0x0038, t.slots, 0x0501, 0x0023, 0x9080, 0x0000, 0x0022};
        const uint16_t *p = l.c.ba_application_prog->mac1_program;
        EXPECT_EQ(expected, std::vector<uint16_t>(p, p + 7));
    }
}

TEST_F(Compile, FullSlotIsReadAsTwentyCharacters)
{
    Station s;
    s.ba1.assign(1, install_test::Slot{});
    // The text is exactly 20 characters, so the closing parenthesis is the last one; reading one
    // fewer would turn it into an instruction error. 123456789 is 0x075BCD15, of which the low 16
    // bits 0xCD15 remain.
    memcpy(s.ba1[0].s, "WAIT_TIME(123456789)", FIP_BA_INSTRUCTION_SIZE);  // no terminating zero
    Layout l;
    ASSERT_EQ(0u, compile(s, l));
    const uint16_t *p = l.c.ba_application_prog->mac1_program;
    EXPECT_EQ((std::vector<uint16_t>{0x0010, 0xCD15, 0x0022}), std::vector<uint16_t>(p, p + 3));
}

TEST_F(Compile, WithoutComputedSizesTheProgramStillFitsItsBuffer)
{
    // Called before any size calculation: the buffers hold the end word and
    // nothing is written beyond them.
    Station s;
    // Needs two words and the end word, more than the single word of room, so the call must report
    // an error instead of writing.
    Station::set_texts(s.ba1, {"WAIT_TIME(1)"});
    Layout l;
    EXPECT_EQ(VTL_ERR_INSTALL_BA_INSTRUCTION, fip_make_ba_prog(s.get(), &l.c, 1, 0x1C4));
    Station empty;
    Layout l2;
    // A macrocycle without texts still compiles to the end word, although its calculated size
    // would be 0.
    EXPECT_EQ(0u, fip_make_ba_prog(empty.get(), &l2.c, 2, 0x1C4));
    EXPECT_EQ(0x0022, l2.c.ba_application_prog->mac2_program[0]);
}

}  // namespace
