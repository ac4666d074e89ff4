// The readers within bounds of memory: files whose entities would expand to
// gigabytes are read in a child that may not map more than 256 MB, and an
// allocation that fails anywhere in a read makes the reader fail. The test
// executable takes the place of the allocator (malloc, calloc, realloc) to
// refuse one allocation; the address sanitizer owns the allocator and its
// shadow memory fills any address-space limit, so sanitizer builds do not
// build this test (tests/config/CMakeLists.txt).
#include "config/child.h"
#include "config/support.h"
#include "tools/cnf_writer.h"

#include <tarnova/conf.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Allocations still to pass before one is refused; -1: none is refused.
std::atomic<long> refuse_after{-1};
// Counts the allocations while counting is set.
std::atomic<bool> counting{false};
std::atomic<long> counted{0};
std::atomic<bool> refused{false};

bool refuse_this_one()
{
    if (counting.load(std::memory_order_relaxed))
        counted.fetch_add(1, std::memory_order_relaxed);
    long left = refuse_after.load(std::memory_order_relaxed);
    if (left < 0)
        return false;
    refuse_after.store(left - 1, std::memory_order_relaxed);
    if (left != 0)
        return false;
    refused = true;
    errno = ENOMEM;
    return true;
}

} // namespace

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

extern "C" void *malloc(size_t size)
{
    return refuse_this_one() ? nullptr : __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    return refuse_this_one() ? nullptr : __libc_calloc(count, size);
}

extern "C" void *realloc(void *p, size_t size)
{
    return refuse_this_one() ? nullptr : __libc_realloc(p, size);
}

namespace {

using conftest::ConfPtr;
using conftest::TempDir;

// The whole record, field by field, as one text to compare.
std::string dump(const FIP_USERCONF *c)
{
    if (c == nullptr)
        return "none";
    std::string s;
    auto bytes = [&s](const void *p, size_t n) {
        if (p == nullptr) {
            s += "<null>";
            return;
        }
        s.append(static_cast<const char *>(p), n);
        s += '|';
    };
    bytes(c->this_station, sizeof(FIP_STATION));
    const uint8_t scalars[] = {c->speed, c->t_slot, c->silence, c->turn_around, c->frame_type, c->is_arbiter};
    bytes(scalars, sizeof scalars);
    const FIP_ARBITER *ba = c->arbiter;
    if (ba == nullptr) {
        s += "<no arbiter>";
    } else {
        const uint8_t head[] = {ba->ba_max_subscriber_number, ba->ba_priority, ba->ba_max_priority, ba->ba_optimization};
        bytes(head, sizeof head);
        const uint16_t n1 = ba->nb_ba_1_instructions, n2 = ba->nb_ba_2_instructions;
        bytes(&n1, sizeof n1);
        bytes(ba->ba_1_instructions, n1 * FIP_BA_INSTRUCTION_SIZE);
        bytes(&n2, sizeof n2);
        bytes(ba->ba_2_instructions, n2 * FIP_BA_INSTRUCTION_SIZE);
    }
    const uint16_t nv = c->nb_variables, nm = c->nb_messages, nt = c->nb_tags;
    bytes(&nv, sizeof nv);
    bytes(c->variables, nv * sizeof(FIP_USERVAR));
    bytes(&nm, sizeof nm);
    bytes(c->messages, nm * sizeof(FIP_USERMSG));
    bytes(&nt, sizeof nt);
    bytes(c->tags, nt * sizeof(FIP_USERTAG));
    return s;
}

size_t first_difference(const std::string &a, const std::string &b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return i;
}

// A station with one of everything, with entities in its texts.
std::string rich_station()
{
    return "<?xml version=\"1.0\"?>\n"
           "<!DOCTYPE StationConfiguration [<!ENTITY name \"Station &amp; zero\"><!ENTITY two \"2\">]>\n"
           "<StationConfiguration>\n"
           "  <SubscriberName>&name; <b>bold</b></SubscriberName><SubscriberNumber>5</SubscriberNumber>\n"
           "  <Speed>&two;</Speed><TSlot>1</TSlot><Silence>40</Silence><TurnAround>20</TurnAround>\n"
           "  <FrameType>WorldFIP</FrameType>\n"
           "  <BusArbiter enabled=\"true\"><BAMaxSubscriberNumber>31</BAMaxSubscriberNumber>\n"
           "    <BAOptimization>OPTIMIZATION_2</BAOptimization>\n"
           "    <BAScanTable number=\"1\"><ID_DAT>0x0105</ID_DAT><WAIT>1000</WAIT><NEXT_MACRO/></BAScanTable>\n"
           "    <BAScanTable number=\"2\"><ID_DAT>0x0106</ID_DAT></BAScanTable>\n"
           "  </BusArbiter>\n"
           "  <Messages><Message><SourceID>0x0105</SourceID><Type ackRequestEnabled=\"true\" "
           "emissionChannel=\"&two;\">toSend</Type></Message></Messages>\n"
           "  <Variables><Variable><ID>0x0300</ID><Length>8</Length><Promptitude type=\"1\" period=\"500\"/>\n"
           "    <MessagingService receptionEnabled=\"true\"/></Variable>\n"
           "    <Variable><ID>0x0100</ID><Type>1</Type></Variable></Variables>\n"
           "  <Tags><Tag><TagName>level</TagName><TypeName>UInt16</TypeName><Description>&name;</Description>\n"
           "    <Identifier>0x0100</Identifier><StopBit>15</StopBit></Tag></Tags>\n"
           "</StationConfiguration>\n";
}

// Two levels of internal entities: each reference to b stands for a_length x
// b_refs characters.
std::string entity_bomb(size_t a_length, size_t b_refs, size_t refs_per_text, size_t tags)
{
    std::string b, refs;
    for (size_t i = 0; i < b_refs; ++i)
        b += "&a;";
    for (size_t i = 0; i < refs_per_text; ++i)
        refs += "&b;";
    std::string s = "<?xml version=\"1.0\"?>\n<!DOCTYPE StationConfiguration [\n<!ENTITY a \"" +
                    std::string(a_length, 'x') + "\">\n<!ENTITY b \"" + b + "\">\n]>\n<StationConfiguration>";
    s += "<SubscriberName>" + refs + "</SubscriberName><Speed>" + refs + "</Speed>";
    s += "<Variables><Variable><ID>0x0100</ID><Promptitude type=\"1\" period=\"&b;\"/></Variable></Variables><Tags>";
    for (size_t i = 0; i < tags; ++i)
        s += "<Tag><TagName>" + refs + "</TagName><Description>&b;</Description><TypeName>&b;</TypeName></Tag>";
    return s + "</Tags></StationConfiguration>\n";
}

// The child's exit status: 1 read with every text cut at its field, 0 refused,
// 2 read with anything else.
int read_bomb(const std::string &path)
{
    FIP_USERCONF *conf = xml_to_fipuserconf(path.c_str());
    if (conf == nullptr)
        return 0;
    const std::string cut(FIP_TEXT_SIZE - 1, 'x');
    bool as_expected = conf->this_station->subscriber_name == cut && conf->speed == 0 && conf->nb_tags > 0;
    for (uint16_t i = 0; i < conf->nb_tags; ++i) {
        const FIP_USERTAG &t = conf->tags[i];
        as_expected = as_expected && t.tag_name == cut && t.description == cut && t.type_name == cut;
    }
    free_fipuserconf(conf);
    return as_expected ? 1 : 2;
}

// A 14 KB file whose texts would expand to some 3 GB, and a 1 MB one whose
// would not fit any memory, are read with every text cut at its field, by a
// child that may map at most 256 MB and is given 10 s.
TEST(ReaderLimits, EntityExpansionStaysWithinMemory)
{
    struct Case {
        const char *name;
        size_t a_length, b_refs, refs_per_text, tags;
        size_t min_size, max_size;
    };
    const Case cases[] = {
        {"14 KB", 3000, 1500, 700, 1, 13500, 14500},
        {"1 MB", 3000, 1500, 700, 480, 1000000, 1300000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string text = entity_bomb(c.a_length, c.b_refs, c.refs_per_text, c.tags);
        ASSERT_GE(text.size(), c.min_size);
        ASSERT_LE(text.size(), c.max_size);
        const std::string path = dir.write("bomb.xml", text);
        conftest::ChildLimits limits;
        limits.seconds = 10;
        limits.address_space = 256ull << 20;
        const conftest::ChildResult r = conftest::run_in_child([&] { return read_bomb(path); }, limits);
        EXPECT_TRUE(r.exited(1)) << conftest::describe(r);
        EXPECT_EQ(r.output, "");
    }
}

// Refusing each allocation of a read in turn: the reader either fails or gives
// the very configuration that a read with all the memory it wants gives; it
// never gives a configuration with something missing.
TEST(ReaderLimits, AnyAllocationFailureFailsTheRead)
{
    TempDir dir;
    cnf::File binary;
    binary.program1 = {"SEND_ID_DAT(5)", "WAIT_TIME(500)"};
    binary.program2 = {"NEXT_MACRO(1)"};
    binary.messages = {{0x0105, 0x0106, 3, 4, 0x81}};
    binary.network = {0x0102, 0x0301, 0x0014, 0x0028, 1};
    binary.variables = {{0x0300, 0x40, 8, 0xFFFF, 1, 2, 1, 0x41, 20, 40}};
    struct Case {
        const char *name;
        conftest::ConfPtr (*read)(const std::string &);
        std::string path;
    };
    const Case cases[] = {
        {"xml", [](const std::string &p) { return ConfPtr(xml_to_fipuserconf(p.c_str())); },
         dir.write("station.xml", rich_station())},
        {"binary", [](const std::string &p) { return ConfPtr(cnf_to_fipuserconf(p.c_str())); },
         dir.write("station.cnf", cnf::encode(binary))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        counted = 0;
        counting = true;
        ConfPtr reference = c.read(c.path);
        counting = false;
        ASSERT_NE(reference, nullptr);
        const std::string expected = dump(reference.get());
        const long allocations = counted.load();
        ASSERT_GT(allocations, 0);

        long failed_reads = 0;
        for (long n = 0; n < allocations + 5; ++n) {
            refused = false;
            refuse_after = n;
            ConfPtr conf = c.read(c.path);
            refuse_after = -1;
            if (!refused)
                break;
            if (conf == nullptr) {
                ++failed_reads;
                continue;
            }
            const std::string got = dump(conf.get());
            EXPECT_TRUE(got == expected) << "allocation " << n << " refused, the read still succeeded; it differs at byte "
                                         << first_difference(got, expected);
        }
        EXPECT_GT(failed_reads, 0);
    }
}

} // namespace
