// The sample station configurations of conf/ read back complete and agree
// with each other and with what the table builder accepts.
#include "config/support.h"

#include <tarnova/conf.h>
#include <tarnova/conversion.h>
#include <tarnova/fip_devctl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using conftest::ConfPtr;

// Expectations taken from the way a file is named, never from its content. The test reads path and
// compares the record with the other three fields.
struct Sample {
    std::string path;
    int station;
    int speed;
    bool file_transfer;
};

// Two stations, four speeds and two kinds give 16 entries, such as sta0_worldfip_1M.xml and
// sta1_file_transfer_5M.xml. A configuration named in another way is not picked up here, so a new
// speed needs its line in the table below.
std::vector<Sample> samples()
{
    // The numbers are the codes expected in the record's speed field. The map iterates by suffix
    // text (1M, 2M5, 31K25, 5M), and nothing below depends on that order.
    const std::map<std::string, int> speeds = {{"31K25", 0}, {"1M", 1}, {"2M5", 2}, {"5M", 3}};
    std::vector<Sample> out;
    for (int station : {0, 1}) {
        for (const auto &[suffix, code] : speeds) {
            for (bool ft : {false, true}) {
                const std::string name = "sta" + std::to_string(station) + (ft ? "_file_transfer_" : "_worldfip_") +
                                         suffix + ".xml";
                out.push_back({std::string(TARNOVA_SOURCE_DIR) + "/conf/" + name, station, code, ft});
            }
        }
    }
    return out;
}

// Returns the first match, or nullptr when the identifier is not configured. The result points
// into conf's own array, so it must not outlive the ConfPtr that holds the record.
const FIP_USERVAR *findVar(const FIP_USERCONF *conf, uint16_t identifier)
{
    for (uint16_t i = 0; i < conf->nb_variables; ++i) {
        if (conf->variables[i].identifier == identifier)
            return &conf->variables[i];
    }
    return nullptr;
}

TEST(SampleConfigurations, ReadAndAgreeWithTheTestNetwork)
{
    for (const Sample &s : samples()) {
        SCOPED_TRACE(s.path);
        // Freed through free_fipuserconf at the end of the iteration, and also when an ASSERT
        // below leaves the test early.
        ConfPtr conf(xml_to_fipuserconf(s.path.c_str()));
        // A failed ASSERT ends the whole test, leaving the remaining samples unread; a failed
        // EXPECT lets the loop go on.
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(conf->this_station->subscriber_number, s.station);
        EXPECT_EQ(conf->speed, s.speed);
        EXPECT_EQ(conf->frame_type, 1);
        // Both stations can arbitrate (the station programs start the arbiter
        // on both): station 0 first, station 1 at the lower priority.
        EXPECT_EQ(conf->is_arbiter, 1);
        ASSERT_NE(conftest::val(conf->arbiter), nullptr);
        EXPECT_EQ(conftest::val(conf->arbiter->ba_priority), s.station);
        EXPECT_GT(conftest::val(conf->arbiter->nb_ba_1_instructions), 0);
        EXPECT_GT(conftest::val(conf->arbiter->nb_ba_2_instructions), 0);
        EXPECT_LE(conf->this_station->subscriber_number, conf->arbiter->ba_max_subscriber_number);
        for (int p = 1; p <= 2; ++p) {
            const uint16_t n = p == 1 ? conf->arbiter->nb_ba_1_instructions : conf->arbiter->nb_ba_2_instructions;
            const auto *texts = p == 1 ? conf->arbiter->ba_1_instructions : conf->arbiter->ba_2_instructions;
            for (uint16_t i = 0; i < n; ++i) {
                // A complete instruction ends with its closing parenthesis, so one that was too
                // long for its slot shows here by another last character.
                const std::string text(texts[i]);
                EXPECT_EQ(text.back(), ')') << "program " << p << " text " << i << " cut: " << text;
            }
        }

        // The four variables of the test network, each produced by one station.
        const struct {
            uint16_t identifier;
            int producer;
        } network[] = {{0x0001, 0}, {0x8426, 0}, {0x8322, 0}, {0x8427, 1}};
        for (const auto &n : network) {
            const FIP_USERVAR *v = findVar(conf.get(), n.identifier);
            ASSERT_NE(v, nullptr) << std::hex << n.identifier;
            // Type 0 is expected at the producing station and 1 at the other: 0x8427 has type 1 in
            // the station 0 files and type 0 in the station 1 files.
            EXPECT_EQ(v->type, s.station == n.producer ? 0 : 1) << std::hex << n.identifier;
        }
        for (uint16_t i = 0; i < conf->nb_variables; ++i) {
            const FIP_USERVAR &v = conf->variables[i];
            // The longest value shrinks with refreshment: 126 bytes without it, 125 with type 1,
            // 120 with type 2. A type above 2 would also get 120 here, which is why the type is
            // checked on its own below.
            const uint16_t limit = v.refreshment_type == 0 ? 126 : v.refreshment_type == 1 ? 125 : 120;
            EXPECT_LE(conftest::val(v.length), limit);
            EXPECT_LE(v.refreshment_type, 2);
            // Strictly ascending, so this proves both the sort order and that no identifier occurs
            // twice.
            if (i > 0) {
                EXPECT_LT(conftest::val(conf->variables[i - 1].identifier), conftest::val(v.identifier));
            }
        }

        // Tags: unique names and numbers, on configured variables, inside their
        // values, written exactly where the variable is produced.
        std::set<std::string> names;
        std::set<uint16_t> ids;
        for (uint16_t i = 0; i < conf->nb_tags; ++i) {
            const FIP_USERTAG &t = conf->tags[i];
            SCOPED_TRACE(t.tag_name);
            EXPECT_TRUE(names.insert(t.tag_name).second);
            EXPECT_TRUE(ids.insert(conftest::val(t.tag_id)).second);
            // Tags share the gateway's numeric node ids with the variables and
            // the folders (10000 to 10015): a tag whose id is taken gets no node.
            EXPECT_EQ(findVar(conf.get(), t.tag_id), nullptr) << "tag id " << t.tag_id << " is a variable identifier";
            EXPECT_FALSE(t.tag_id >= 10000 && t.tag_id <= 10015) << "tag id " << t.tag_id << " is a folder id";
            EXPECT_NE(fip_tag_type_name(t.type_id), nullptr);
            // A type name the reader does not know is stored with id 0, which maps back to "Bool".
            // Comparing the two names therefore catches a misspelt type that the previous check
            // lets through.
            EXPECT_STREQ(fip_tag_type_name(t.type_id), t.type_name);
            const FIP_USERVAR *v = findVar(conf.get(), t.identifier);
            ASSERT_NE(v, nullptr);
            EXPECT_LE(conftest::val(t.start_bit), conftest::val(t.stop_bit));
            // The stop bit is inclusive and counted from 0: a 4-byte variable has bits 0 to 31, so
            // 32 is already outside.
            EXPECT_LT(conftest::val(t.stop_bit), v->length * 8);
            EXPECT_EQ(t.access_rights, v->type == 0 ? 0 : 1);
        }
        for (const char *name : {"TA.PumpTemperature", "TA.PumpAmps", "TA.PumpPressure", "TA.PumpAlarm", "TA.Volume",
                                 "TB.PumpTemperature", "TB.PumpAmps", "TB.PumpPressure", "TB.PumpAlarm", "TB.Volume",
                                 "TA.Notification"}) {
            EXPECT_EQ(names.count(name), 1u) << name;
        }

        // Messages between 0x8426 and 0x8427, segment 0.
        bool transfer = false;
        for (uint16_t i = 0; i < conf->nb_messages; ++i) {
            const FIP_USERMSG &m = conf->messages[i];
            const bool emitted = (m.type & FIP_MSG_TYPE_EMIT) != 0;
            // The station's own address is the source of what it emits and the destination of what
            // it receives.
            const uint16_t own = s.station == 0 ? 0x8426 : 0x8427;
            EXPECT_EQ(conftest::val(emitted ? m.source_identifier : m.destination_identifier), own);
            if (m.type & FIP_MSG_TYPE_FILE_TRANSFER) {
                transfer = true;
                EXPECT_EQ(conftest::val(m.source_identifier), 0x8426);
                EXPECT_EQ(conftest::val(m.destination_identifier), 0x8427);
                // The OR is zero only when both segments are.
                EXPECT_EQ(m.source_segment | m.destination_segment, 0);
                EXPECT_EQ(emitted, s.station == 0);
            }
        }
        // Holds in both directions: a file transfer sample needs at least one such message, and a
        // plain one must have none.
        EXPECT_EQ(transfer, s.file_transfer);
    }
}

// A lower bound of the time one pass of a bus arbiter program takes, in
// microseconds: its pauses, the frames of each variable it scans (identifier
// and answer: 16 bytes around the value), and for a station that takes part in
// file transfer one chunk of a file (a full message frame and its 6 bytes).
double programLowerBoundUs(const FIP_USERCONF *conf, char (*texts)[FIP_BA_INSTRUCTION_SIZE], uint16_t count,
                           bool carries_chunks)
{
    static const double kBitUs[] = {32.0, 1.0, 0.4, 0.2};
    const double bit_us = kBitUs[conf->speed & 3];
    const double slot_us = 1000.0 / MsToTSlot(conf->speed, conf->t_slot, 1);
    double us = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const std::string text(texts[i], strnlen(texts[i], FIP_BA_INSTRUCTION_SIZE));
        const size_t open = text.find('(');
        const std::string keyword = text.substr(0, open);
        const unsigned long argument = open == std::string::npos ? 0 : strtoul(text.c_str() + open + 1, nullptr, 0);
        if (keyword == "WAIT_TIME") {
            us += argument * slot_us;
        } else if (keyword == "SEND_ID_DAT") {
            if (const FIP_USERVAR *v = findVar(conf, static_cast<uint16_t>(argument)))
                us += (16 + v->length) * 8 * bit_us;
        } else if (keyword == "SEND_MSG" && carries_chunks) {
            us += (6 + sizeof(FIP_MSG_FRAME)) * 8 * bit_us;
        }
    }
    return us;
}

bool scans(char (*texts)[FIP_BA_INSTRUCTION_SIZE], uint16_t count, uint16_t identifier)
{
    for (uint16_t i = 0; i < count; ++i) {
        const std::string text(texts[i], strnlen(texts[i], FIP_BA_INSTRUCTION_SIZE));
        if (text.rfind("SEND_ID_DAT(", 0) == 0 && strtoul(text.c_str() + 12, nullptr, 0) == identifier)
            return true;
    }
    return false;
}

// A consumed variable checked for promptness has a period twice as long as a
// pass of any program that scans it at least takes, so that a live producer
// always reads prompt; a period below two seconds, so that a dead one reads not
// prompt within them; and one that its slot-time encoding holds (at most
// 0x3FFF slot times, not wrapped).
TEST(SampleConfigurations, PromptnessOutlastsTheMacrocycle)
{
    for (const Sample &s : samples()) {
        SCOPED_TRACE(s.path);
        ConfPtr conf(xml_to_fipuserconf(s.path.c_str()));
        ASSERT_NE(conf, nullptr);
        const FIP_ARBITER *ba = conf->arbiter;
        // The variable of the other station that the station programs read.
        const FIP_USERVAR *read = findVar(conf.get(), s.station == 0 ? 0x8427 : 0x8426);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(conftest::val(read->promptitude_type), 1);
        for (uint16_t i = 0; i < conf->nb_variables; ++i) {
            const FIP_USERVAR &v = conf->variables[i];
            if (v.type != 1 || v.promptitude_type == 0)
                continue;
            SCOPED_TRACE(testing::Message() << "variable 0x" << std::hex << v.identifier);
            const uint16_t period_ms = v.promptitude_period;
            const uint16_t slots = MsToTSlot(conf->speed, conf->t_slot, period_ms);
            EXPECT_EQ(slots, static_cast<uint32_t>(period_ms) * MsToTSlot(conf->speed, conf->t_slot, 1)) << "wrapped";
            EXPECT_GT(slots, 0u);
            EXPECT_LE(slots, 0x3FFFu);
            EXPECT_LT(period_ms, 2000u);
            bool scanned = false;
            for (int program : {1, 2}) {
                auto texts = program == 1 ? ba->ba_1_instructions : ba->ba_2_instructions;
                const uint16_t count = program == 1 ? ba->nb_ba_1_instructions : ba->nb_ba_2_instructions;
                if (!scans(texts, count, v.identifier))
                    continue;
                scanned = true;
                const double pass_us = programLowerBoundUs(conf.get(), texts, count, s.file_transfer);
                EXPECT_GE(period_ms * 1000.0, 2 * pass_us) << "program " << program;
            }
            EXPECT_TRUE(scanned);
        }
    }
}

} // namespace
