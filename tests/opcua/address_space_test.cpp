// Gateway address space: which folders and nodes a configuration gives, their
// ids, names, references and access levels, and which additions lose to an id
// that is already taken.
#include "gateway_support.h"
#include "ops_stub.h"

#include <map>
#include <set>

using namespace gw;

namespace {

// Loads small station configurations, starts the gateway on each, and checks from a client's side
// which nodes it offers. The helpers turn what the client library returns into plain strings and
// maps, so that a whole folder can be compared with a table in one step. The order is fixed: the
// station is loaded, then the gateway is started on it, and only then does a client connect. The
// tests cover the folders that depend on the configuration, the complete tree with its names and
// access levels, and the outcome when two nodes want the same id.
std::string text(const UA_String &s)
{
    // A UA_String carries its length and need not end in a zero byte, so the length is passed
    // along.
    return std::string(reinterpret_cast<const char *>(s.data), s.length);
}

// Gives the usual text form of an id, such as "ns=1;i=10000" or "ns=1;s=Start BA", which serves as
// the map key in the tree comparison.
std::string id_text(const UA_NodeId &id)
{
    // Starting from the null string lets UA_NodeId_print allocate the text, which is why it is
    // cleared after the copy.
    UA_String s = UA_STRING_NULL;
    UA_NodeId_print(&id, &s);
    std::string out = text(s);
    UA_String_clear(&s);
    return out;
}

struct Child {
    std::string browse_name;  // "ns:name"
    uint32_t reference;       // reference type, namespace 0
};

// Forward hierarchical references of a node: child id -> browse name, type.
std::map<std::string, Child> children(UA_Client *client, UA_NodeId parent)
{
    UA_BrowseDescription d;
    UA_BrowseDescription_init(&d);
    d.nodeId = parent;
    d.browseDirection = UA_BROWSEDIRECTION_FORWARD;
    d.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
    // Organizes and HasComponent are both subtypes of the hierarchical reference type; without
    // this flag neither would be returned.
    d.includeSubtypes = true;
    d.resultMask = UA_BROWSERESULTMASK_ALL;
    UA_BrowseRequest request;
    UA_BrowseRequest_init(&request);
    // The request only borrows `d` from the stack, so it must not be cleared as if it owned the
    // array.
    request.nodesToBrowse = &d;
    request.nodesToBrowseSize = 1;
    UA_BrowseResponse response = UA_Client_Service_browse(client, request);
    std::map<std::string, Child> out;
    // A browse that failed brings no result entry, and the caller then sees an empty map.
    if (response.resultsSize == 1) {
        for (size_t i = 0; i < response.results[0].referencesSize; ++i) {
            const UA_ReferenceDescription &r = response.results[0].references[i];
            // Names and numbers are copied out here because clearing the response frees the
            // strings. The map is keyed by id, so a child referenced twice shows up once.
            out[id_text(r.nodeId.nodeId)] = {std::to_string(r.browseName.namespaceIndex) + ":" +
                                                 text(r.browseName.name),
                                             r.referenceTypeId.identifier.numeric};
        }
    }
    UA_BrowseResponse_clear(&response);
    return out;
}

// Reads the node class because every OPC UA node has one. Any failed read counts as absent, a lost
// connection included.
bool exists(UA_Client *client, UA_NodeId id)
{
    UA_NodeClass c;
    return UA_Client_readNodeClassAttribute(client, id, &c) == UA_STATUSCODE_GOOD;
}

// Answers "locale|text", for example "en_US|Arbiter", or "<missing>" when the read fails.
std::string display_name(UA_Client *client, UA_NodeId id)
{
    UA_LocalizedText t;
    if (UA_Client_readDisplayNameAttribute(client, id, &t) != UA_STATUSCODE_GOOD)
        return "<missing>";
    std::string out = text(t.locale) + "|" + text(t.text);
    UA_LocalizedText_clear(&t);
    return out;
}

// These folders are expected with any configuration, even an empty one.
const std::set<uint32_t> kFixedFolders = {10000, 10001, 10002, 10003, 10004, 10005, 10006};

struct FolderCase {
    const char *what;
    Station station;
    std::set<uint32_t> optional_folders;  // folders 10007 to 10015 expected
};

TEST_F(GatewayTest, FoldersFollowTheDirectionsPresent)
{
    // The fourth field of a tag gives its direction: 1 puts it in the input folder 10015, 0 in the
    // output folder 10014.
    const Tag in_tag{"TB.In", 20, FIP_TAG_TYPE_UINT8, 1, 0, 7};
    const Tag out_tag{"TA.Out", 21, FIP_TAG_TYPE_UINT8, 0, 0, 7};
    // A kind of object brings its group folder and only the direction folders it fills: consumed
    // variables give 10007 and 10011, but not the output folder 10010.
    const FolderCase cases[] = {
        {"empty configuration", {}, {}},
        {"consumed variables only", {{{0x8427, 4, 1}, {0x8428, 2, 1}}, {}, {}}, {10007, 10011}},
        {"produced variable only", {{{0x8426, 4, 0}}, {}, {}}, {10007, 10010}},
        {"received message only", {{}, {{0, 0, 0, 0x8427, 0, 0x8426, 0}}, {}}, {10008, 10013}},
        {"emitted message only", {{}, {{1, 0, 0, 0x8426, 0, 0x8427, 0}}, {}}, {10008, 10012}},
        {"file transfer messages and odd directions are not counted",
         {{{0x8426, 4, 2}}, {{0x80, 0, 0, 1, 0, 2, 0}, {0x81, 0, 0, 3, 0, 4, 0}}, {}},
         {}},
        {"tags both ways", {{}, {}, {in_tag, out_tag}}, {10009, 10014, 10015}},
        {"everything",
         {{{0x8426, 4, 0}, {0x8427, 4, 1}},
          {{0, 0, 0, 0x8427, 0, 0x8426, 0}, {1, 0, 0, 0x8426, 0, 0x8427, 0}},
          {in_tag, out_tag}},
         {10007, 10008, 10009, 10010, 10011, 10012, 10013, 10014, 10015}},
    };
    for (const FolderCase &c : cases) {
        SCOPED_TRACE(c.what);
        load_station(c.station);
        uint16_t port = start_gateway();
        with_client(port, [&](UA_Client *client) {
            // The whole range is checked in both directions, so a folder that should not be there
            // fails the test as well.
            for (uint32_t id = 10000; id <= 10015; ++id) {
                bool expected = kFixedFolders.count(id) || c.optional_folders.count(id);
                EXPECT_EQ(exists(client, num(id)), expected) << "folder " << id;
            }
            // The arbiter methods do not depend on the configuration and have to exist even for
            // the empty one.
            for (const char *method : {"Start BA", "Stop BA", "Toggle BA"})
                EXPECT_TRUE(exists(client, str(method))) << method;
        });
        // Several stations run in one test, so the gateway of this case is stopped before the next
        // load_station.
        EXPECT_EQ(TN_OPCUA_RUN_SHUTDOWN(), 0u);
        clearTLSFipCodeAccess();
    }
}

TEST_F(GatewayTest, TreeNamesReferencesAndAccessLevels)
{
    load_station({{{0x8426, 4, 0}, {0x8427, 4, 1}, {0x1234, 2, 3}},
                  {{0, 0, 0, 0x8427, 0, 0x8426, 0}, {1, 0, 0, 0x8427, 0, 0x8426, 0}},
                  {{"TB.PumpTemperature", 30, FIP_TAG_TYPE_FLOAT, 1, 0, 31},
                   {"TA.PumpTemperature", 31, FIP_TAG_TYPE_FLOAT, 0, 0, 31},
                   {"TC.Ignored", 32, FIP_TAG_TYPE_FLOAT, 2, 0, 31}}});
    uint16_t port = start_gateway();
    with_client(port, [&](UA_Client *client) {
        // Folder tree below the Objects folder, all with Organizes references.
        auto objects = children(client, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER));
        // Guards the lookups below, since indexing the map with a missing key would insert an
        // empty child. A failure leaves only this lambda.
        ASSERT_TRUE(objects.count("ns=1;i=10000"));
        EXPECT_EQ(objects["ns=1;i=10000"].browse_name, "1:FIP Device");
        EXPECT_EQ(objects["ns=1;i=10000"].reference, static_cast<uint32_t>(UA_NS0ID_ORGANIZES));

        struct Expect {
            uint32_t parent;
            std::map<std::string, std::string> kids;  // id -> browse name
        };
        // The numeric ids of variables are their identifiers in decimal: 33830 is 0x8426 and 33831
        // is 0x8427. A message id is built from its two addresses, the station's own side first.
        const Expect tree[] = {
            {10000, {{"ns=1;i=10001", "1:Arbiter"}, {"ns=1;i=10004", "1:Medium"},
                     {"ns=1;i=10007", "1:Variables"}, {"ns=1;i=10008", "1:Messages"},
                     {"ns=1;i=10009", "1:Tags"}}},
            {10001, {{"ns=1;i=10002", "1:Status"}, {"ns=1;i=10003", "1:Controls"}}},
            {10002, {}},
            {10003, {{"ns=1;s=Start BA", "1:Start BA"}, {"ns=1;s=Stop BA", "1:Stop BA"},
                     {"ns=1;s=Toggle BA", "1:Toggle BA"}}},
            {10004, {{"ns=1;i=10005", "1:Status"}, {"ns=1;i=10006", "1:Controls"}}},
            {10005, {}},
            {10006, {}},
            {10007, {{"ns=1;i=10010", "1:Ouput"}, {"ns=1;i=10011", "1:Input"}}},
            {10008, {{"ns=1;i=10012", "1:Ouput"}, {"ns=1;i=10013", "1:Input"}}},
            {10009, {{"ns=1;i=10014", "1:Ouput"}, {"ns=1;i=10015", "1:Input"}}},
            {10010, {{"ns=1;i=33830", "1:OUT - ID(0x8426)"}}},
            {10011, {{"ns=1;i=33831", "1:IN - ID(0x8427)"}}},
            {10012, {{"ns=1;s=8426hTo8427h", "1:OUT - ID(0x8426) to ID(0x8427)"}}},
            {10013, {{"ns=1;s=8427hFrom8426h", "1:IN - ID(0x8427) from ID(0x8426)"}}},
            {10014, {{"ns=1;i=31", "1:TA.PumpTemperature"}}},
            {10015, {{"ns=1;i=30", "1:TB.PumpTemperature"}}},
        };
        for (const Expect &e : tree) {
            SCOPED_TRACE(e.parent);
            auto kids = children(client, num(e.parent));
            std::map<std::string, std::string> names;
            for (const auto &[id, child] : kids) {
                names[id] = child.browse_name;
                // The methods below folder 10003 are components of it; everything else in the
                // table hangs on Organizes.
                uint32_t expected_ref = e.parent == 10003 ? UA_NS0ID_HASCOMPONENT : UA_NS0ID_ORGANIZES;
                EXPECT_EQ(child.reference, expected_ref) << id;
            }
            // Comparing whole maps catches extra children as well as missing or misnamed ones.
            EXPECT_EQ(names, e.kids);
        }

        // Display names carry the locale; the variable with type 3 and the tag
        // with access rights 2 have no node.
        EXPECT_EQ(display_name(client, num(33831)), "en_US|IN - ID(0x8427)");
        EXPECT_EQ(display_name(client, str("8427hFrom8426h")), "en_US|IN - ID(0x8427) from ID(0x8426)");
        EXPECT_EQ(display_name(client, num(10014)), "en_US|Ouput");
        EXPECT_FALSE(exists(client, num(0x1234)));
        EXPECT_FALSE(exists(client, num(32)));

        struct Access {
            UA_NodeId id;
            uint8_t level;
        };
        // Bit 0 of the level allows reading and bit 1 writing. Produced variables and output tags
        // have both (3), the consumed and received side is read-only (1), and an emitted message
        // is write-only (2).
        const Access levels[] = {{num(33830), 3}, {num(33831), 1}, {str("8426hTo8427h"), 2},
                                 {str("8427hFrom8426h"), 1}, {num(31), 3}, {num(30), 1}};
        for (const Access &a : levels) {
            UA_Byte level = 0;
            EXPECT_EQ(UA_Client_readAccessLevelAttribute(client, a.id, &level), UA_STATUSCODE_GOOD);
            EXPECT_EQ(level, a.level) << id_text(a.id);
        }
        // Starts as false, so a read that fails cannot pass for an executable method.
        UA_Boolean executable = false;
        EXPECT_EQ(UA_Client_readExecutableAttribute(client, str("Toggle BA"), &executable),
                  UA_STATUSCODE_GOOD);
        EXPECT_TRUE(executable);
    });
}

TEST_F(GatewayTest, TakenIdsLoseAndStartUpGoesOn)
{
    // Variable 10003 and tag 10001 collide with folders; tag 0x8426 with the
    // produced variable; the second message differs only by its segments.
    load_station({{{10003, 2, 1}, {0x8426, 4, 0}},
                  {{0, 0, 0, 0x8427, 1, 0x8426, 1}, {0, 0, 0, 0x8427, 2, 0x8426, 3}},
                  {{"Clash.Folder", 10001, FIP_TAG_TYPE_UINT8, 1, 0, 7},
                   {"Clash.Var", 0x8426, FIP_TAG_TYPE_UINT8, 0, 0, 7},
                   {"Fine", 40, FIP_TAG_TYPE_UINT8, 0, 0, 7}}});
    // The payloads are put in place before the start and differ, so that a later read tells which
    // of the two messages owns the node.
    FIP_CONTEXT *context = getTLSFipContext();
    context->messages_ctx[0].data_length = 1;
    context->messages_ctx[0].data[0] = 0x11;
    context->messages_ctx[1].data_length = 1;
    context->messages_ctx[1].data[0] = 0x22;
    // A port other than 0 shows that the refused additions did not stop the start-up.
    uint16_t port = start_gateway();
    ASSERT_NE(port, 0);
    with_client(port, [&](UA_Client *client) {
        // The folder names survive, so a variable or tag that asks for one of these ids is the one
        // that loses.
        EXPECT_EQ(display_name(client, num(10003)), "en_US|Controls");
        EXPECT_EQ(display_name(client, num(10001)), "en_US|Arbiter");
        EXPECT_EQ(display_name(client, num(0x8426)), "en_US|OUT - ID(0x8426)");
        // This tag comes after the two clashing ones in the configuration, so the additions go on
        // past a refusal.
        EXPECT_EQ(display_name(client, num(40)), "en_US|Fine");
        // The message node belongs to the first message.
        UA_DataValue dv = read_value(client, str("8427hFrom8426h"));
        EXPECT_EQ(bytes_of(dv), std::vector<uint8_t>{0x11});
        UA_DataValue_clear(&dv);
        // The variable node kept its own data source.
        dv = read_value(client, num(0x8426));
        // Four bytes is the length configured for the variable; the clashing tag is a UINT8.
        EXPECT_EQ(bytes_of(dv).size(), 4u);
        UA_DataValue_clear(&dv);
    });
}

}  // namespace
