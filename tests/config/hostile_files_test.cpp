// Both readers against files that are not what a station configuration
// should be: other kinds of files, external content, entities.
#include "config/child.h"
#include "config/support.h"
#include "tools/cnf_writer.h"

#include <tarnova/conf.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using conftest::ConfPtr;
using conftest::TempDir;

using Reader = FIP_USERCONF *(*)(const char *);

struct ReaderCase {
    const char *name;
    Reader read;
};
const ReaderCase kReaders[] = {{"xml", xml_to_fipuserconf}, {"binary", cnf_to_fipuserconf}};

// The child's exit status: 0 refused, 1 read.
int readsOrRefuses(Reader read, const std::string &path)
{
    FIP_USERCONF *conf = read(path.c_str());
    free_fipuserconf(conf);
    return conf != nullptr ? 1 : 0;
}

std::string sampleFor(const TempDir &dir, const char *reader)
{
    if (strcmp(reader, "xml") == 0)
        return conftest::fixture("station_full.xml");
    return dir.write("station.cnf", cnf::encode(cnf::File{}));
}

// A FIFO (with no writer, an open for reading waits for one), a device, a
// directory: none is a configuration, and each is refused at once, without a
// word on standard output or error. A regular file behind a symbolic link is
// still read.
TEST(HostileFiles, OnlyRegularFilesAreRead)
{
    TempDir dir;
    const std::string fifo = dir.path() + "/station.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string fifo_link = dir.path() + "/fifo_link.xml";
    ASSERT_EQ(symlink(fifo.c_str(), fifo_link.c_str()), 0);
    const std::string folder = dir.path() + "/folder.xml";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

    for (const ReaderCase &reader : kReaders) {
        const std::string regular_link = dir.path() + "/regular_link_" + reader.name;
        ASSERT_EQ(symlink(sampleFor(dir, reader.name).c_str(), regular_link.c_str()), 0);
        struct Case {
            std::string path;
            int expected;  // 0 refused, 1 read
        };
        const Case cases[] = {
            {fifo, 0}, {fifo_link, 0}, {folder, 0}, {"/dev/null", 0}, {"/dev/zero", 0}, {regular_link, 1},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(reader.name) + " reader, " + c.path);
            const conftest::ChildResult r = conftest::run_in_child([&] { return readsOrRefuses(reader.read, c.path); });
            EXPECT_TRUE(r.exited(c.expected)) << conftest::describe(r);
            EXPECT_EQ(r.output, "");
        }
    }
}

// Nothing outside the file is read: not the external type declaration (with
// an attribute default and an entity), not an external entity, not a
// parameter entity's file, not an inclusion.
TEST(HostileFiles, NothingOutsideTheFileIsLoaded)
{
    TempDir dir;
    dir.write("secret.txt", "SECRET");
    dir.write("outer.dtd", "<!ATTLIST BusArbiter enabled CDATA \"true\">\n<!ENTITY outer \"OUTER\">\n");
    dir.write("param.dtd", "<!ENTITY inner \"INNER\">\n");
    const std::string path = dir.write(
        "station.xml",
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE StationConfiguration SYSTEM \"outer.dtd\" [\n"
        "  <!ENTITY secret SYSTEM \"secret.txt\">\n"
        "  <!ENTITY % param SYSTEM \"param.dtd\">\n"
        "  %param;\n"
        "]>\n"
        "<StationConfiguration xmlns:xi=\"http://www.w3.org/2001/XInclude\">\n"
        "  <SubscriberName>[&secret;&outer;&inner;<xi:include href=\"secret.txt\" parse=\"text\"/>]</SubscriberName>\n"
        "  <BusArbiter><BAPriority>3</BAPriority></BusArbiter>\n"
        "</StationConfiguration>\n");
    testing::internal::CaptureStderr();
    ConfPtr conf(xml_to_fipuserconf(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(conf, nullptr);
    EXPECT_STREQ(conf->this_station->subscriber_name, "[]");
    EXPECT_EQ(conftest::val(conf->is_arbiter), 0);
    EXPECT_EQ(conftest::val(conf->arbiter->ba_priority), 0);
}

// Entities declared in the file stand for their content, in texts, numbers,
// keywords and attributes, as far as a field holds; defaults of attributes
// declared in the file apply.
TEST(HostileFiles, InternalEntitiesAreReadUpToTheField)
{
    const std::string x200(200, 'x');
    const std::string declarations = "<!ENTITY a \"ab\">\n"
                                     "<!ENTITY b \"&a;c&a;\">\n"
                                     "<!ENTITY markup \"<i>I</i>&a;\">\n"
                                     "<!ENTITY two \" 2\">\n"
                                     "<!ENTITY hex \"0x1F4\">\n"
                                     "<!ENTITY yes \"true\">\n"
                                     "<!ENTITY world \"World&fip;\">\n"
                                     "<!ENTITY fip \"FIP\">\n"
                                     "<!ENTITY x200 \"" + x200 + "\">\n"
                                     "<!ATTLIST Type ackRequestEnabled CDATA \"true\">\n";
    TempDir dir;
    const std::string path = dir.write(
        "station.xml",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE StationConfiguration [\n" + declarations +
            "]>\n<StationConfiguration>"
            "<SubscriberName>&b;-&markup;</SubscriberName>"
            "<Speed>&two;</Speed><TSlot>&hex;</TSlot><FrameType>&world;</FrameType>"
            "<BusArbiter enabled=\"&yes;\"><BAScanTable number=\"&two;\"><WAIT>&x200;</WAIT></BAScanTable>"
            "</BusArbiter>"
            "<Messages><Message><Type emissionChannel=\"&two;\">toSend</Type></Message></Messages>"
            "<Variables><Variable><Promptitude type=\"1\" period=\"&hex;&x200;\"/></Variable></Variables>"
            "<Tags><Tag><TagName>&x200;&x200;</TagName><Description>&x200;&b;</Description></Tag></Tags>"
            "</StationConfiguration>\n");
    ConfPtr conf(xml_to_fipuserconf(path.c_str()));
    ASSERT_NE(conf, nullptr);
    EXPECT_STREQ(conf->this_station->subscriber_name, "abcab-Iab");
    EXPECT_EQ(conftest::val(conf->speed), 2);
    EXPECT_EQ(conftest::val(conf->t_slot), 0xF4);
    EXPECT_EQ(conftest::val(conf->frame_type), 1);
    EXPECT_EQ(conftest::val(conf->is_arbiter), 1);
    ASSERT_EQ(conftest::val(conf->arbiter->nb_ba_2_instructions), 1);
    EXPECT_EQ(std::string(conf->arbiter->ba_2_instructions[0], strnlen(conf->arbiter->ba_2_instructions[0], 20)),
              "WAIT_TIME(xxxxxxxxx");
    ASSERT_EQ(conftest::val(conf->nb_messages), 1);
    EXPECT_EQ(conftest::val(conf->messages[0].channel), 2);
    EXPECT_EQ(conftest::val(conf->messages[0].acknowledgment), 1);
    ASSERT_EQ(conftest::val(conf->nb_variables), 1);
    EXPECT_EQ(conftest::val(conf->variables[0].promptitude_period), 0x1F4);
    ASSERT_EQ(conftest::val(conf->nb_tags), 1);
    EXPECT_EQ(std::string(conf->tags[0].tag_name), std::string(254, 'x'));
    EXPECT_EQ(std::string(conf->tags[0].description), x200 + "abcab");
}

// Entities whose content is markup that adds no text (here a million empty
// comments behind each reference) cost the reader nothing like what their
// expansion would: the file is refused within the child's deadline.
TEST(HostileFiles, EntitiesThatExpandToNothingAreRefused)
{
    std::string comments;
    for (int i = 0; i < 1000; ++i)
        comments += "<!---->";
    std::string refs1, refs2;
    for (int i = 0; i < 1000; ++i) {
        refs1 += "&e1;";
        refs2 += "&e2;";
    }
    TempDir dir;
    const std::string path = dir.write("station.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE StationConfiguration [\n"
                                                      "<!ENTITY e1 \"" + comments + "\">\n"
                                                      "<!ENTITY e2 \"" + refs1 + "\">\n]>\n"
                                                      "<StationConfiguration><SubscriberName>" + refs2 +
                                                      "</SubscriberName><TSlot>" + refs2 + "7</TSlot>"
                                                      "</StationConfiguration>\n");
    const conftest::ChildResult r = conftest::run_in_child([&] { return readsOrRefuses(xml_to_fipuserconf, path); });
    EXPECT_TRUE(r.exited(0)) << conftest::describe(r);
    EXPECT_EQ(r.output, "");
}

} // namespace
