/*
 * Checks how a binary station file becomes a FIP_USERCONF record, and when the reader refuses it.
 * Most tests fill a cnf::File, encode it to bytes, sometimes damage those bytes, and pass them
 * through the fixture, which writes them to a temporary file and reads that back. A refused file
 * must give a null record, never a partly filled one. The last two tests work without the fixture:
 * one reads stored files, the other releases hand-made records.
 */
#include "config/support.h"
#include "tools/cnf_writer.h"

#include <tarnova/conf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using conftest::ConfPtr;
using conftest::TempDir;

// Holds the temporary directory for one test, along with the sample that the field, header and
// truncation tests share.
class BinaryReader : public ::testing::Test {
protected:
    // Each call writes to the same file name, so a test can read several variants in turn. The
    // record is held by a ConfPtr, and null means the reader refused the bytes.
    ConfPtr read(const std::string &bytes)
    {
        const std::string path = dir_.write("station.cnf", bytes);
        return ConfPtr(cnf_to_fipuserconf(path.c_str()));
    }

    // One of everything, with values that show a field read from the wrong place.
    static cnf::File sample()
    {
        cnf::File f;
        f.program1 = {"SEND_ID_DAT(0x0105)" /* cut to 15 by the writer */, "WAIT_TIME(500)", ""};
        f.program2 = {"NEXT_MACRO(1)"};
        f.messages = {{0x0105, 0x0106, 3, 4, 0x81}, {0x0206, 0x0205, 0, 1, 0x00}};
        // Speed and slot time have a non-zero high byte, so the test can see that only the low
        // byte is kept: 0x0102 must read as 2 and 0x0301 as 1.
        f.network = {0x0102, 0x0301, 0x0014, 0x0028, 1};
        // The identifiers run downwards, 0x0300 before 0x0100, so a reader that sorted them would
        // be noticed. 0x1234 and 0x8765 have unequal bytes, which exposes a swapped byte order.
        f.variables = {
            {0x0300, 0x40, 8, 0xFFFF, 1, 2, 1, 0x41, 20, 40},
            {0x0100, 0x41, 126, 3, 0, 1, 0, 0x02, 0x1234, 0x8765},
        };
        return f;
    }

    TempDir dir_;
};

TEST_F(BinaryReader, ReadsEveryFieldInFileOrder)
{
    ConfPtr conf = read(cnf::encode(sample()));
    ASSERT_NE(conf, nullptr);

    const FIP_STATION zero_station{};
    ASSERT_NE(conftest::val(conf->this_station), nullptr);
    // The sample holds no station data, yet the record must exist and be all zero rather than be a
    // null pointer.
    EXPECT_EQ(memcmp(conf->this_station, &zero_station, sizeof(zero_station)), 0);
    EXPECT_EQ(conftest::val(conf->speed), 2);       // low 8 bits of 0x0102
    EXPECT_EQ(conftest::val(conf->t_slot), 1);      // low 8 bits of 0x0301
    EXPECT_EQ(conftest::val(conf->turn_around), 20);
    EXPECT_EQ(conftest::val(conf->silence), 40);
    EXPECT_EQ(conftest::val(conf->frame_type), 1);
    EXPECT_EQ(conftest::val(conf->is_arbiter), 0);

    const FIP_ARBITER *ba = conf->arbiter;
    ASSERT_NE(ba, nullptr);
    // The sample sets none of these four arbiter values. The reader has to supply them: 255 for
    // the highest subscriber and zero for the rest.
    EXPECT_EQ(conftest::val(ba->ba_max_subscriber_number), 255);
    EXPECT_EQ(conftest::val(ba->ba_priority), 0);
    EXPECT_EQ(conftest::val(ba->ba_max_priority), 0);
    EXPECT_EQ(conftest::val(ba->ba_optimization), 0);
    ASSERT_EQ(conftest::val(ba->nb_ba_1_instructions), 3);
    // The text fills its 15 bytes completely, so the reader must add the ending zero itself;
    // without it the comparison would run on into the bytes behind.
    EXPECT_STREQ(ba->ba_1_instructions[0], "SEND_ID_DAT(0x0");  // 15 bytes, no zero in the record
    EXPECT_STREQ(ba->ba_1_instructions[1], "WAIT_TIME(500)");
    EXPECT_STREQ(ba->ba_1_instructions[2], "");
    // Everything behind each text must be zero up to the full array size. For the first text the
    // check starts at byte 15, for the empty one at byte 0.
    for (int i = 0; i < 3; ++i) {
        for (size_t b = strlen(ba->ba_1_instructions[i]); b < FIP_BA_INSTRUCTION_SIZE; ++b)
            ASSERT_EQ(conftest::val(ba->ba_1_instructions[i][b]), '\0') << "text " << i << " byte " << b;
    }
    ASSERT_EQ(conftest::val(ba->nb_ba_2_instructions), 1);
    EXPECT_STREQ(ba->ba_2_instructions[0], "NEXT_MACRO(1)");

    ASSERT_EQ(conftest::val(conf->nb_messages), 2);
    const FIP_USERMSG &m0 = conf->messages[0];
    EXPECT_EQ(conftest::val(m0.source_identifier), 0x0105);
    EXPECT_EQ(conftest::val(m0.destination_identifier), 0x0106);
    EXPECT_EQ(conftest::val(m0.source_segment), 3);
    EXPECT_EQ(conftest::val(m0.destination_segment), 4);
    EXPECT_EQ(conftest::val(m0.type), 0x81);
    // The sample messages have five values each; channel and acknowledgment are not among them and
    // must come out as zero.
    EXPECT_EQ(conftest::val(m0.channel), 0);
    EXPECT_EQ(conftest::val(m0.acknowledgment), 0);
    EXPECT_EQ(conftest::val(conf->messages[1].source_identifier), 0x0206);
    EXPECT_EQ(conftest::val(conf->messages[1].type), 0x00);

    // Not sorted.
    ASSERT_EQ(conftest::val(conf->nb_variables), 2);
    const FIP_USERVAR &v0 = conf->variables[0];
    EXPECT_EQ(conftest::val(v0.identifier), 0x0300);
    EXPECT_EQ(conftest::val(v0.pdu), 0x40);
    EXPECT_EQ(conftest::val(v0.length), 8);
    // 0xFFFF in the file must arrive as -1, so the channel is read as a signed 16-bit value.
    EXPECT_EQ(conftest::val(v0.msg_channel), -1);
    EXPECT_EQ(conftest::val(v0.type), 1);
    EXPECT_EQ(conftest::val(v0.refreshment_type), 2);
    EXPECT_EQ(conftest::val(v0.promptitude_type), 1);
    EXPECT_EQ(conftest::val(v0.messages_service), 0x41);
    EXPECT_EQ(conftest::val(v0.refreshment_period), 20);
    EXPECT_EQ(conftest::val(v0.promptitude_period), 40);
    const FIP_USERVAR &v1 = conf->variables[1];
    EXPECT_EQ(conftest::val(v1.identifier), 0x0100);
    EXPECT_EQ(conftest::val(v1.pdu), 0x41);
    EXPECT_EQ(conftest::val(v1.length), 126);
    EXPECT_EQ(conftest::val(v1.msg_channel), 3);
    EXPECT_EQ(conftest::val(v1.refreshment_period), 0x1234);
    // Unlike the channel, a period is unsigned: 0x8765 has its top bit set and must stay positive.
    EXPECT_EQ(conftest::val(v1.promptitude_period), 0x8765);

    EXPECT_EQ(conftest::val(conf->nb_tags), 0);
    EXPECT_EQ(conftest::val(conf->tags), nullptr);
}

// An empty list is a zero count with a null pointer, but the arbiter record itself is still there.
// The speed of 3 shows that the file was really read.
TEST_F(BinaryReader, EmptyListsHaveNoArrays)
{
    cnf::File f;
    f.network.speed = 3;
    ConfPtr conf = read(cnf::encode(f));
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conftest::val(conf->speed), 3);
    EXPECT_EQ(conftest::val(conf->arbiter->nb_ba_1_instructions), 0);
    EXPECT_EQ(conftest::val(conf->arbiter->ba_1_instructions), nullptr);
    EXPECT_EQ(conftest::val(conf->arbiter->nb_ba_2_instructions), 0);
    EXPECT_EQ(conftest::val(conf->arbiter->ba_2_instructions), nullptr);
    EXPECT_EQ(conftest::val(conf->arbiter->ba_max_subscriber_number), 255);
    EXPECT_EQ(conftest::val(conf->nb_messages), 0);
    EXPECT_EQ(conftest::val(conf->messages), nullptr);
    EXPECT_EQ(conftest::val(conf->nb_variables), 0);
    EXPECT_EQ(conftest::val(conf->variables), nullptr);
    EXPECT_EQ(conftest::val(conf->nb_tags), 0);
    EXPECT_EQ(conftest::val(conf->tags), nullptr);
}

TEST_F(BinaryReader, HeaderMustBeExact)
{
    struct Case {
        std::string header;
        bool accepted;
    };
    // The header is 11 bytes with its closing zero included. The explicit length is needed because
    // a string built from a plain literal would stop at the first zero and lose it.
    const Case cases[] = {
        {std::string("NAVOR 4.00\0", 11), true},
        {"NAVOR 4.00X", false},
        {std::string("NAVOR 4.01\0", 11), false},
        {std::string("navor 4.00\0", 11), false},
        {std::string("NAVOR 4.0\0\0", 11), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        cnf::File f = sample();
        f.header = c.header;
        EXPECT_EQ(read(cnf::encode(f)) != nullptr, c.accepted);
    }
    EXPECT_EQ(read(""), nullptr);
    // Ten correct characters without the closing zero are still too short to be a header.
    EXPECT_EQ(read(std::string("NAVOR 4.00", 10)), nullptr);
}

// Every read must deliver all its bytes: any file cut short is refused,
// wherever the cut falls (skipped bytes, a count, an instruction, a message,
// the network block, the last variable record). Bytes after the last variable
// record are ignored.
TEST_F(BinaryReader, TruncatedFileIsRefusedTrailingBytesIgnored)
{
    const std::string whole = cnf::encode(sample());
    // Tries each length from zero to one byte short of the whole file. ASSERT stops at the first
    // cut that is accepted and names it.
    for (size_t length = 0; length < whole.size(); ++length) {
        ConfPtr conf = read(whole.substr(0, length));
        ASSERT_EQ(conf, nullptr) << "cut at " << length << " of " << whole.size();
    }
    ConfPtr conf = read(whole);
    ASSERT_NE(conf, nullptr);
    ConfPtr longer = read(whole + std::string(1000, '\x7F'));
    ASSERT_NE(longer, nullptr);
    // The count and the last field of the last record are checked, since these would show extra
    // bytes being taken for data.
    EXPECT_EQ(conftest::val(longer->nb_variables), 2);
    EXPECT_EQ(conftest::val(longer->variables[1].promptitude_period), 0x8765);
}

TEST_F(BinaryReader, MissingFileGivesNoRecord)
{
    // These call the reader directly because read() would first create the file. All three cases,
    // the null path included, must return null without a crash.
    EXPECT_EQ(cnf_to_fipuserconf((dir_.path() + "/absent.cnf").c_str()), nullptr);
    EXPECT_EQ(cnf_to_fipuserconf(dir_.path().c_str()), nullptr);  // a directory
    EXPECT_EQ(cnf_to_fipuserconf(nullptr), nullptr);
}

TEST_F(BinaryReader, CountsLargerThanTheFileAreRefused)
{
    cnf::File f;
    // Offset 273 is where the first instruction count lies in an encoded file with the default
    // header. Both bytes become 0xFF, so the count is 65535 in either byte order.
    std::string bytes = cnf::encode(f);
    // N1 claims 65535 instruction texts; the file holds none.
    bytes[273] = '\xFF';
    bytes[274] = '\xFF';
    EXPECT_EQ(read(bytes), nullptr);
}

// These files do not pass through cnf::encode. If the writer and the reader changed their layout
// together, the tests above would still pass, while this one would fail.
TEST(BinaryFixtures, CommittedFilesRead)
{
    ConfPtr sample(cnf_to_fipuserconf(conftest::fixture("station_sample.cnf").c_str()));
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(conftest::val(sample->arbiter->nb_ba_1_instructions), 3);
    EXPECT_STREQ(sample->arbiter->ba_1_instructions[0], "SEND_ID_DAT(10)");  // all 15 bytes of its record
    EXPECT_EQ(conftest::val(sample->nb_messages), 2);
    EXPECT_EQ(conftest::val(sample->nb_variables), 2);
    EXPECT_EQ(conftest::val(sample->variables[0].identifier), 0x0106);
    ConfPtr empty(cnf_to_fipuserconf(conftest::fixture("station_empty.cnf").c_str()));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(conftest::val(empty->nb_variables), 0);
    EXPECT_EQ(empty->speed, 1);
}

TEST(FreeUserConf, AcceptsNullAndPartialRecords)
{
    free_fipuserconf(nullptr);
    // calloc leaves each pointer null, which stands for a part that was never filled in. The parts
    // must come from the heap because free_fipuserconf() releases them.
    auto *conf = static_cast<FIP_USERCONF *>(calloc(1, sizeof(FIP_USERCONF)));
    ASSERT_NE(conf, nullptr);
    conf->arbiter = static_cast<FIP_ARBITER *>(calloc(1, sizeof(FIP_ARBITER)));
    // Only the second program is filled in, so freeing it must not depend on the first one being
    // present.
    conf->arbiter->ba_2_instructions = static_cast<char(*)[FIP_BA_INSTRUCTION_SIZE]>(calloc(2, 20));
    conf->arbiter->nb_ba_2_instructions = 2;
    free_fipuserconf(conf);  // no station, no arrays: the leak checker sees the rest freed
}

} // namespace
