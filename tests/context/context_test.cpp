// Run-time context construction and the lookups of configuration records and
// context entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <tarnova/conf.h>
#include <tarnova/fipcontext.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>

namespace {

// Packed members are copied out before gtest binds references to them.
template <typename T>
T val(T x)
{
    return x;
}

// Plain aggregate, so the tests can list a message in braces: the type first, then destination
// identifier and segment, then source identifier and segment.
struct Msg {
    uint8_t type;
    uint16_t dest_id;
    uint8_t dest_seg;
    uint16_t src_id;
    uint8_t src_seg;
};

// make_conf copies name with strcpy, so it must be non-null and fit, with its terminator, in
// FIP_USERTAG::tag_name.
struct Tag {
    const char *name;
    uint16_t tag_id;
    uint16_t type_id;
    uint16_t start_bit;
    uint16_t stop_bit;
};

// A configuration allocated the way the readers allocate one, freed with
// free_fipuserconf.
FIP_USERCONF *make_conf(const std::vector<std::pair<uint16_t, uint16_t>> &vars,  // identifier, length
                        const std::vector<Msg> &msgs, const std::vector<Tag> &tags)
{
    // calloc leaves every pointer and count that is not set below at zero. An empty vector
    // therefore gives a count of 0 with a null array.
    auto *conf = static_cast<FIP_USERCONF *>(calloc(1, sizeof(FIP_USERCONF)));
    conf->this_station = static_cast<FIP_STATION *>(calloc(1, sizeof(FIP_STATION)));
    conf->arbiter = static_cast<FIP_ARBITER *>(calloc(1, sizeof(FIP_ARBITER)));
    conf->nb_variables = static_cast<uint16_t>(vars.size());
    if (!vars.empty())
        conf->variables = static_cast<FIP_USERVAR *>(calloc(vars.size(), sizeof(FIP_USERVAR)));
    for (size_t i = 0; i < vars.size(); ++i) {
        conf->variables[i].identifier = vars[i].first;
        conf->variables[i].length = vars[i].second;
        // The pdu is distinct per index, so a byte comparison can tell apart two records with the
        // same identifier. In the Lookups fixture both 0x0300 variables exist, at index 0 with pdu
        // 0x40 and at index 2 with pdu 0x42.
        conf->variables[i].pdu = static_cast<uint16_t>(0x40 + i);
    }
    conf->nb_messages = static_cast<uint16_t>(msgs.size());
    if (!msgs.empty())
        conf->messages = static_cast<FIP_USERMSG *>(calloc(msgs.size(), sizeof(FIP_USERMSG)));
    for (size_t i = 0; i < msgs.size(); ++i) {
        FIP_USERMSG &m = conf->messages[i];
        m.type = msgs[i].type;
        // The index serves as channel, which keeps messages with identical address keys
        // distinguishable in a memcmp.
        m.channel = static_cast<uint8_t>(i);
        m.destination_identifier = msgs[i].dest_id;
        m.destination_segment = msgs[i].dest_seg;
        m.source_identifier = msgs[i].src_id;
        m.source_segment = msgs[i].src_seg;
    }
    conf->nb_tags = static_cast<uint16_t>(tags.size());
    if (!tags.empty())
        conf->tags = static_cast<FIP_USERTAG *>(calloc(tags.size(), sizeof(FIP_USERTAG)));
    for (size_t i = 0; i < tags.size(); ++i) {
        FIP_USERTAG &t = conf->tags[i];
        strcpy(t.tag_name, tags[i].name);
        t.tag_id = tags[i].tag_id;
        t.type_id = tags[i].type_id;
        t.start_bit = tags[i].start_bit;
        t.stop_bit = tags[i].stop_bit;
        // Distinct per index as well, so tags sharing a name or a tag_id still differ in content.
        t.identifier = static_cast<uint16_t>(0x100 + i);
    }
    return conf;
}

// Frees a context that is not stored in any block, through a block of its own.
void free_context(FIP_CONTEXT *ctx)
{
    // The block is per thread, so a fresh thread can take the context without disturbing whatever
    // the calling thread has stored. Clearing that block releases ctx with it. The join makes sure
    // this is finished before the caller goes on to free the configuration that the context
    // entries point into; the configuration was never stored here and stays the caller's to free.
    std::thread([ctx] {
        ASSERT_EQ(initTLS(), 0u);
        ASSERT_EQ(setTLSFipContext(ctx), 0u);
        clearTLSFipCodeAccess();
    }).join();
}

TEST(CreateFipContext, NullConfigurationGivesNull)
{
    EXPECT_EQ(create_fip_context(nullptr), nullptr);
}

TEST(CreateFipContext, EmptyConfigurationHasNoEntries)
{
    FIP_USERCONF *conf = make_conf({}, {}, {});
    FIP_CONTEXT *ctx = create_fip_context(conf);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(val(ctx->nb_variables_ctx), 0);
    EXPECT_EQ(val(ctx->variables_ctx), nullptr);
    EXPECT_EQ(val(ctx->nb_messages_ctx), 0);
    EXPECT_EQ(val(ctx->messages_ctx), nullptr);
    EXPECT_EQ(val(ctx->nb_tags_ctx), 0);
    EXPECT_EQ(val(ctx->tags_ctx), nullptr);
    // Everything else starts at zero.
    FIP_CONTEXT zero{};
    // Compares the bytes from opcua_server to the end of the structure, so a member added in that
    // range is covered without touching the test. A member placed before opcua_server needs its
    // own check above.
    EXPECT_EQ(memcmp(reinterpret_cast<uint8_t *>(ctx) + offsetof(FIP_CONTEXT, opcua_server),
                     reinterpret_cast<uint8_t *>(&zero) + offsetof(FIP_CONTEXT, opcua_server),
                     sizeof(FIP_CONTEXT) - offsetof(FIP_CONTEXT, opcua_server)),
              0);
    free_context(ctx);
    free_fipuserconf(conf);
}

// Each entry points at its configuration element and owns a zeroed cache of
// the element's size; the test writes every byte of it, so a short buffer
// shows under the address sanitizer.
TEST(CreateFipContext, VariableEntriesOwnTheirValueCache)
{
    // Lengths 0, 1 and 126 cover the empty buffer, the smallest one and a long one.
    FIP_USERCONF *conf = make_conf({{0x0100, 0}, {0x0200, 1}, {0x0300, 126}}, {}, {});
    FIP_CONTEXT *ctx = create_fip_context(conf);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(val(ctx->nb_variables_ctx), 3);
    for (uint16_t i = 0; i < 3; ++i) {
        FIP_VAR_CTX &e = ctx->variables_ctx[i];
        EXPECT_EQ(val(e.conf), &conf->variables[i]);
        ASSERT_NE(val(e.value), nullptr) << "a variable of length 0 still gets its (empty) buffer";
        // Runs zero times for length 0, where only the pointer is checked. For length 126 the last
        // byte touched is index 125. As earlier caches are already filled with 0xFF, a buffer
        // shared between two entries would also fail the zero check.
        for (uint16_t b = 0; b < conf->variables[i].length; ++b) {
            EXPECT_EQ(e.value[b], 0);
            e.value[b] = 0xFF;
        }
    }
    free_context(ctx);
    free_fipuserconf(conf);
}

TEST(CreateFipContext, MessageEntriesAndFileTransferRecords)
{
    struct Case {
        uint8_t type;
        bool transfer;
        bool frame;
    };
    const std::vector<Case> cases = {
        {0x00, false, false},  // received message
        {0x01, false, false},  // emitted message
        {0x80, true, false},   // file transfer, reception
        {0x81, true, true},    // file transfer, emission
    };
    std::vector<Msg> msgs;
    // All four messages carry the same addresses, so only the type can explain a difference
    // between their entries. Each address byte has its own value, which makes a swapped or
    // misplaced byte visible in the frame header.
    for (const Case &c : cases)
        msgs.push_back({c.type, 0x1234, 0x56, 0xA1B2, 0xC3});
    FIP_USERCONF *conf = make_conf({}, msgs, {});
    FIP_CONTEXT *ctx = create_fip_context(conf);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(val(ctx->nb_messages_ctx), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << int(cases[i].type));
        FIP_MSG_CTX &e = ctx->messages_ctx[i];
        EXPECT_EQ(val(e.conf), &conf->messages[i]);
        EXPECT_EQ(val(e.data_length), 0);
        ASSERT_NE(val(e.data), nullptr);
        for (size_t b = 0; b < FIP_MSG_DATA_SIZE; ++b)
            ASSERT_EQ(e.data[b], 0);
        // Filling the buffer before the transfer record is looked at also shows overlap: a frame
        // sharing this memory would read 0xFF instead of the expected bytes.
        memset(e.data, 0xFF, FIP_MSG_DATA_SIZE);
        // Types 0x00 and 0x01 must have no transfer record, so the loop stops here for them. The
        // frame is checked only for 0x81, since 0x80 has a record without one.
        ASSERT_EQ(e.file_transfer != nullptr, cases[i].transfer);
        if (!e.file_transfer)
            continue;
        EXPECT_EQ(val(e.file_transfer->in_progress), 0);
        EXPECT_EQ(val(e.file_transfer->file), nullptr);
        ASSERT_EQ(e.file_transfer->frame != nullptr, cases[i].frame);
        if (!e.file_transfer->frame)
            continue;
        const uint8_t *f = reinterpret_cast<const uint8_t *>(e.file_transfer->frame);
        // Identifiers are stored high byte first whatever the host order: destination 0x1234 and
        // segment 0x56 fill bytes 4 to 6 as 12 34 56, source 0xA1B2 and segment 0xC3 fill bytes 7
        // to 9 as A1 B2 C3.
        const uint8_t head[10] = {0x00, 0x10, 0x00, 0x00, 0x12, 0x34, 0x56, 0xA1, 0xB2, 0xC3};
        EXPECT_EQ(memcmp(f, head, sizeof(head)), 0);
        for (size_t b = sizeof(head); b < sizeof(FIP_MSG_FRAME); ++b)
            ASSERT_EQ(f[b], 0) << "byte " << b;
    }
    free_context(ctx);
    free_fipuserconf(conf);
}

TEST(CreateFipContext, TagValueCacheWidthFollowsTheType)
{
    struct Case {
        Tag tag;
        int width;  // -1: no buffer
    };
    // For numeric types the type alone sets the width: the bool on bit 3 gets 1 byte. ASCII and
    // HEXA take it from the bit range, as (stop - start + 1) / 8: bits 8 to 39 are 32 bits, so 4
    // bytes, and bits 4 to 23 are 20 bits, so 2 bytes.
    const std::vector<Case> cases = {
        {{"bool", 1, FIP_TAG_TYPE_BOOL, 3, 3}, 1},
        {{"u8", 2, FIP_TAG_TYPE_UINT8, 0, 7}, 1},
        {{"i16", 3, FIP_TAG_TYPE_INT16, 0, 15}, 2},
        {{"u32", 4, FIP_TAG_TYPE_UINT32, 0, 31}, 4},
        {{"i64", 5, FIP_TAG_TYPE_INT64, 0, 63}, 8},
        {{"float", 6, FIP_TAG_TYPE_FLOAT, 0, 31}, 4},
        {{"double", 7, FIP_TAG_TYPE_DOUBLE, 0, 63}, 8},
        {{"ascii64", 8, FIP_TAG_TYPE_ASCII, 0, 63}, 8},
        {{"ascii20", 9, FIP_TAG_TYPE_ASCII, 4, 23}, 2},  // 20 bits: rounded toward zero
        {{"hexa", 10, FIP_TAG_TYPE_HEXA, 8, 39}, 4},
        {{"type12", 11, 12, 0, 7}, -1},
        {{"type13", 12, 13, 0, 7}, -1},
        {{"type15", 13, 15, 0, 7}, -1},
    };
    std::vector<Tag> tags;
    for (const Case &c : cases)
        tags.push_back(c.tag);
    FIP_USERCONF *conf = make_conf({}, {}, tags);
    FIP_CONTEXT *ctx = create_fip_context(conf);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(val(ctx->nb_tags_ctx), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].tag.name);
        FIP_TAG_CTX &e = ctx->tags_ctx[i];
        EXPECT_EQ(val(e.conf), &conf->tags[i]);
        // A type with no known width does not make the construction fail: the entry exists and
        // points at its configuration, but its value is null, so users of a tag entry must check
        // it.
        if (cases[i].width < 0) {
            EXPECT_EQ(val(e.value), nullptr);
            continue;
        }
        ASSERT_NE(val(e.value), nullptr);
        for (int b = 0; b < cases[i].width; ++b) {
            EXPECT_EQ(e.value[b], 0);
            e.value[b] = 0xFF;
        }
    }
    free_context(ctx);
    free_fipuserconf(conf);
}

// A configuration whose count has no array behind it cannot get a context;
// what was built before is released (the leak sanitizer checks it).
TEST(CreateFipContext, CountWithoutArrayGivesNullAndReleasesWhatWasBuilt)
{
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        // The 0x81 message is the kind that gets both a transfer record and a frame, so nested
        // allocations are among those that may have to be released.
        FIP_USERCONF *conf = make_conf({{1, 8}, {2, 8}}, {{0x81, 1, 0, 2, 0}}, {{"t", 1, FIP_TAG_TYPE_INT32, 0, 31}});
        // Holds the detached array. Once the field in conf is null, free_fipuserconf can no longer
        // reach it, so the test frees it itself. A plain free is enough because the elements built
        // by make_conf own no memory.
        void *saved = nullptr;
        if (which == 0) {
            saved = conf->variables;
            conf->variables = nullptr;
        } else if (which == 1) {
            saved = conf->messages;
            conf->messages = nullptr;
        } else {
            saved = conf->tags;
            conf->tags = nullptr;
        }
        EXPECT_EQ(create_fip_context(conf), nullptr);
        free(saved);
        free_fipuserconf(conf);
    }
}

// Lookups on a thread whose block holds a configuration and its context.
class Lookups : public testing::Test {
protected:
    // The block must exist before anything is stored in it, and the configuration is built before
    // the context because the entries point into it. The records hold deliberate duplicates, so
    // each lookup can show which of several matches it returns.
    void SetUp() override
    {
        ASSERT_EQ(initTLS(), 0u);
        conf = make_conf({{0x0300, 4}, {0x0100, 2}, {0x0300, 8}},
                         {{0x01, 0x0100, 1, 0x0200, 2},
                          {0x00, 0x0100, 1, 0x0200, 3},
                          {0x81, 0x0100, 1, 0x0200, 2}},  // same keys as the first
                         {{"Speed", 7, FIP_TAG_TYPE_UINT16, 0, 15},
                          {"speed", 8, FIP_TAG_TYPE_INT16, 0, 15},
                          {"Other", 7, FIP_TAG_TYPE_BOOL, 0, 0},   // same tag_id as the first
                          {"Speed", 9, FIP_TAG_TYPE_BOOL, 1, 1}});  // same name as the first
        // From here on the block owns the configuration, and after the next store the context too.
        // The tests therefore call neither free_fipuserconf nor free_context.
        ASSERT_EQ(setTLSFipUserConf(conf), 0u);
        ctx = create_fip_context(conf);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(setTLSFipContext(ctx), 0u);
    }
    // GoogleTest calls this even after a fatal failure in SetUp, so what was already stored is
    // still released.
    void TearDown() override { clearTLSFipCodeAccess(); }

    // Both are borrowed views of what the block owns, valid until TearDown.
    FIP_USERCONF *conf = nullptr;
    FIP_CONTEXT *ctx = nullptr;
};

TEST_F(Lookups, GetConfCopiesTheRecordWithSharedPointers)
{
    FIP_USERCONF copy;
    // The 0xAA fill makes a field that the call leaves unwritten show up in the comparison.
    memset(&copy, 0xAA, sizeof(copy));
    ASSERT_EQ(TN_GET_CONF(&copy), 0u);
    EXPECT_EQ(memcmp(&copy, conf, sizeof(FIP_USERCONF)), 0);
    // The copy is shallow: its arrays are those of the thread's record. Passing it to
    // free_fipuserconf would release them a first time, and TearDown would do so again.
    EXPECT_EQ(val(copy.variables), val(conf->variables));
    EXPECT_EQ(val(copy.tags), val(conf->tags));
}

TEST_F(Lookups, VariablesFirstMatch)
{
    // 0x0300 stands at index 0 and index 2, and the lower index wins.
    EXPECT_EQ(TN_GET_VAR_CONF_PTR(0x0300), &conf->variables[0]);
    EXPECT_EQ(TN_GET_VAR_CONF_PTR(0x0100), &conf->variables[1]);
    EXPECT_EQ(TN_GET_VAR_CONF_PTR(0x0200), nullptr);
    EXPECT_EQ(TN_GET_VAR_CTX_PTR(0x0300), &ctx->variables_ctx[0]);
    EXPECT_EQ(TN_GET_VAR_CTX_PTR(0x0200), nullptr);

    FIP_USERVAR out;
    ASSERT_EQ(TN_GET_VAR_CONF(0x0100, &out), 0u);
    EXPECT_EQ(memcmp(&out, &conf->variables[1], sizeof(out)), 0);

    // An entry without its configuration record is passed over.
    ctx->variables_ctx[0].conf = nullptr;
    // With entry 0 detached, the next entry for 0x0300 is index 2; index 1 holds 0x0100.
    EXPECT_EQ(TN_GET_VAR_CTX_PTR(0x0300), &ctx->variables_ctx[2]);
}

TEST_F(Lookups, MessagesMatchAllFourKeys)
{
    // Messages 0 and 1 differ in their keys by the source segment alone, 2 against 3. Message 2
    // repeats the keys of message 0 under another type, and the type takes no part in the match.
    EXPECT_EQ(TN_GET_MSG_CONF_PTR(0x0100, 1, 0x0200, 2), &conf->messages[0]);
    EXPECT_EQ(TN_GET_MSG_CONF_PTR(0x0100, 1, 0x0200, 3), &conf->messages[1]);
    EXPECT_EQ(TN_GET_MSG_CTX_PTR(0x0100, 1, 0x0200, 2), &ctx->messages_ctx[0]);
    EXPECT_EQ(TN_GET_MSG_CTX_PTR(0x0100, 1, 0x0200, 3), &ctx->messages_ctx[1]);

    // One key off each time finds nothing.
    const struct {
        uint16_t di;
        uint8_t ds;
        uint16_t si;
        uint8_t ss;
    } misses[] = {{0x0101, 1, 0x0200, 2}, {0x0100, 0, 0x0200, 2}, {0x0100, 1, 0x0201, 2},
                  {0x0100, 1, 0x0200, 4}, {0x0200, 2, 0x0100, 1}};
    // Segment 4 is used for the last key because 3 would match message 1. The final row swaps
    // source and destination, which must not match either.
    for (const auto &k : misses) {
        EXPECT_EQ(TN_GET_MSG_CONF_PTR(k.di, k.ds, k.si, k.ss), nullptr);
        EXPECT_EQ(TN_GET_MSG_CTX_PTR(k.di, k.ds, k.si, k.ss), nullptr);
        FIP_USERMSG out;
        EXPECT_EQ(TN_GET_MSG_CONF(k.di, k.ds, k.si, k.ss, &out), VTL_ERR_TN_CONF_NOT_FOUND);
    }

    FIP_USERMSG out;
    ASSERT_EQ(TN_GET_MSG_CONF(0x0100, 1, 0x0200, 3, &out), 0u);
    EXPECT_EQ(memcmp(&out, &conf->messages[1], sizeof(out)), 0);

    ctx->messages_ctx[0].conf = nullptr;
    // Index 2 is the other entry with these keys, so the search moves on to it.
    EXPECT_EQ(TN_GET_MSG_CTX_PTR(0x0100, 1, 0x0200, 2), &ctx->messages_ctx[2]);
}

TEST_F(Lookups, TagsByNumberAndByExactName)
{
    // Number 7 is held by indexes 0 and 2, and the first is returned.
    EXPECT_EQ(TN_GET_TAG_CONF_PTR(7), &conf->tags[0]);
    EXPECT_EQ(TN_GET_TAG_CONF_PTR(9), &conf->tags[3]);
    EXPECT_EQ(TN_GET_TAG_CONF_PTR(10), nullptr);
    EXPECT_EQ(TN_GET_TAG_CTX_PTR(7), &ctx->tags_ctx[0]);
    EXPECT_EQ(TN_GET_TAG_CONF_BY_NAME_PTR("Speed"), &conf->tags[0]);
    EXPECT_EQ(TN_GET_TAG_CONF_BY_NAME_PTR("speed"), &conf->tags[1]);
    EXPECT_EQ(TN_GET_TAG_CTX_BY_NAME_PTR("speed"), &ctx->tags_ctx[1]);
    // Covers a change of case, a prefix, a trailing space, the empty string and null, which counts
    // as not found and is not a null pointer error. The cast gives the list a single element type;
    // a bare nullptr would not compile here.
    for (const char *miss : {"SPEED", "Spee", "Speed ", "", static_cast<const char *>(nullptr)}) {
        EXPECT_EQ(TN_GET_TAG_CONF_BY_NAME_PTR(miss), nullptr) << (miss ? miss : "(null)");
        EXPECT_EQ(TN_GET_TAG_CTX_BY_NAME_PTR(miss), nullptr);
        FIP_USERTAG out;
        EXPECT_EQ(TN_GET_TAG_CONF_BY_NAME(miss, &out), VTL_ERR_TN_CONF_NOT_FOUND);
    }

    FIP_USERTAG out;
    ASSERT_EQ(TN_GET_TAG_CONF(8, &out), 0u);
    EXPECT_EQ(memcmp(&out, &conf->tags[1], sizeof(out)), 0);
    ASSERT_EQ(TN_GET_TAG_CONF_BY_NAME("Other", &out), 0u);
    EXPECT_EQ(memcmp(&out, &conf->tags[2], sizeof(out)), 0);

    ctx->tags_ctx[0].conf = nullptr;
    // The two searches now part ways: number 7 continues to index 2, named "Other", while the name
    // "Speed" continues to index 3, numbered 9.
    EXPECT_EQ(TN_GET_TAG_CTX_PTR(7), &ctx->tags_ctx[2]);
    EXPECT_EQ(TN_GET_TAG_CTX_BY_NAME_PTR("Speed"), &ctx->tags_ctx[3]);
}

// The copying forms write nothing unless they answer 0.
struct CopyCase {
    const char *name;
    std::function<uint32_t(void *)> call;  // null output when the argument is null
    // Size in bytes of the record that call writes, used to size the output buffer.
    size_t size;
    // Status expected when there is nothing to copy. TN_GET_CONF has its own code, the keyed
    // lookups share one.
    uint32_t not_found;
};

// With hit true the keys are ones the Lookups fixture contains, otherwise ones it lacks.
// TN_GET_CONF takes no key and ignores hit; its answer depends on the configuration of the calling
// thread. The lambdas capture hit by value because they outlive this call.
std::vector<CopyCase> copy_cases(bool hit)
{
    return {
        {"TN_GET_VAR_CONF",
         [hit](void *o) { return TN_GET_VAR_CONF(hit ? 0x0100 : 0x0999, static_cast<FIP_USERVAR *>(o)); },
         sizeof(FIP_USERVAR), VTL_ERR_TN_CONF_NOT_FOUND},
        {"TN_GET_MSG_CONF",
         [hit](void *o) { return TN_GET_MSG_CONF(0x0100, 1, 0x0200, hit ? 2 : 9, static_cast<FIP_USERMSG *>(o)); },
         sizeof(FIP_USERMSG), VTL_ERR_TN_CONF_NOT_FOUND},
        {"TN_GET_TAG_CONF", [hit](void *o) { return TN_GET_TAG_CONF(hit ? 7 : 99, static_cast<FIP_USERTAG *>(o)); },
         sizeof(FIP_USERTAG), VTL_ERR_TN_CONF_NOT_FOUND},
        {"TN_GET_TAG_CONF_BY_NAME",
         [hit](void *o) { return TN_GET_TAG_CONF_BY_NAME(hit ? "Speed" : "none", static_cast<FIP_USERTAG *>(o)); },
         sizeof(FIP_USERTAG), VTL_ERR_TN_CONF_NOT_FOUND},
        {"TN_GET_CONF", [](void *o) { return TN_GET_CONF(static_cast<FIP_USERCONF *>(o)); }, sizeof(FIP_USERCONF),
         VTL_ERR_FCA_NOMEM_USERCONF},
    };
}

TEST_F(Lookups, FailedCopiesLeaveTheOutputAlone)
{
    for (const CopyCase &c : copy_cases(false)) {
        std::vector<uint8_t> out(c.size, 0xAA);
        if (std::string(c.name) != "TN_GET_CONF") {  // TN_GET_CONF finds the thread's record here
            EXPECT_EQ(c.call(out.data()), c.not_found) << c.name;
            EXPECT_EQ(out, std::vector<uint8_t>(c.size, 0xAA)) << c.name;
        }
    }
    // The keys exist here, so the null output is the only thing left to refuse.
    for (const CopyCase &c : copy_cases(true))
        EXPECT_EQ(c.call(nullptr), VTL_ERR_TN_NULL_POINTER) << c.name;
}

// A thread that never set up a context, and one whose block holds no
// configuration, find nothing.
TEST(LookupsWithoutConfiguration, FindNothing)
{
    // Uses keys that the Lookups fixture would find, so a miss can only come from the absent
    // configuration. Here TN_GET_CONF fails too and is checked with the rest.
    auto check = [] {
        EXPECT_EQ(TN_GET_VAR_CONF_PTR(0x0100), nullptr);
        EXPECT_EQ(TN_GET_VAR_CTX_PTR(0x0100), nullptr);
        EXPECT_EQ(TN_GET_MSG_CONF_PTR(0x0100, 1, 0x0200, 2), nullptr);
        EXPECT_EQ(TN_GET_MSG_CTX_PTR(0x0100, 1, 0x0200, 2), nullptr);
        EXPECT_EQ(TN_GET_TAG_CONF_PTR(7), nullptr);
        EXPECT_EQ(TN_GET_TAG_CTX_PTR(7), nullptr);
        EXPECT_EQ(TN_GET_TAG_CONF_BY_NAME_PTR("Speed"), nullptr);
        EXPECT_EQ(TN_GET_TAG_CTX_BY_NAME_PTR("Speed"), nullptr);
        for (const CopyCase &c : copy_cases(true)) {
            std::vector<uint8_t> out(c.size, 0xAA);
            EXPECT_EQ(c.call(out.data()), c.not_found) << c.name;
            EXPECT_EQ(out, std::vector<uint8_t>(c.size, 0xAA)) << c.name;
        }
    };
    // A new thread is needed because its block has certainly not been set up, whatever earlier
    // tests did on the main thread.
    std::thread(check).join();
    // Second state: the block exists but neither a configuration nor a context was stored in it.
    std::thread([&] {
        ASSERT_EQ(initTLS(), 0u);
        check();
        clearTLSFipCodeAccess();
    }).join();
}

}  // namespace
