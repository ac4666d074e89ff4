// Station configuration readers (XML form and binary form), the tag type
// table, and the release of a configuration the readers built.
#include <tarnova/conf.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

// Turns a station configuration, stored as XML or in a fixed binary layout, into one
// heap-allocated FIP_USERCONF tree. Both readers start from newUserConf, fill the tree section by
// section and return it whole, or release the partial tree with free_fipuserconf and return null.
// Lists are allocated and attached to the tree before their records are read, so a failure halfway
// leaves nothing unowned. The table here is searched by name or id, never by position; Ascii and
// Hexa carry width 0 because their size comes from the bit range.
extern "C" const FIP_TAG_TYPE_INFO FIP_TAG_TYPES[FIP_TAG_TYPE_COUNT] = {
    {FIP_TAG_TYPE_BOOL, "Bool", 1},     {FIP_TAG_TYPE_INT8, "Int8", 1},
    {FIP_TAG_TYPE_UINT8, "UInt8", 1},   {FIP_TAG_TYPE_INT16, "Int16", 2},
    {FIP_TAG_TYPE_UINT16, "UInt16", 2}, {FIP_TAG_TYPE_INT32, "Int32", 4},
    {FIP_TAG_TYPE_UINT32, "UInt32", 4}, {FIP_TAG_TYPE_INT64, "Int64", 8},
    {FIP_TAG_TYPE_UINT64, "UInt64", 8}, {FIP_TAG_TYPE_FLOAT, "Float", 4},
    {FIP_TAG_TYPE_DOUBLE, "Double", 8}, {FIP_TAG_TYPE_ASCII, "Ascii", 0},
    {FIP_TAG_TYPE_HEXA, "Hexa", 0},
};

namespace {

// Compares case-sensitively, so "int8" is unknown. Null tells the caller that the name is not in
// the table, a difference fip_tag_type_id hides.
const FIP_TAG_TYPE_INFO *findTagType(const char *type_name)
{
    if (type_name == nullptr)
        return nullptr;
    for (const FIP_TAG_TYPE_INFO &t : FIP_TAG_TYPES) {
        if (strcmp(t.type_name, type_name) == 0)
            return &t;
    }
    return nullptr;
}

} // namespace

int tarnova::open_regular_file(const char *path)
{
    if (path == nullptr)
        return -1;
    // O_NONBLOCK: the open of a FIFO without a writer (or of some devices)
    // would wait for ever; a regular file reads the same either way.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

FILE *tarnova::open_for_reading(const char *path)
{
    int fd = open_regular_file(path);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr)
        close(fd);
    return f;
}

// An unknown or null name falls back to Bool, so the result alone does not show whether the name
// was valid.
extern "C" uint16_t fip_tag_type_id(const char *type_name)
{
    const FIP_TAG_TYPE_INFO *t = findTagType(type_name);
    return t ? t->type_id : FIP_TAG_TYPE_BOOL;
}

// Null marks an id outside the table, and build_tags relies on that to skip the value cache. The
// text belongs to the table and must not be freed.
extern "C" const char *fip_tag_type_name(uint16_t type_id)
{
    for (const FIP_TAG_TYPE_INFO &t : FIP_TAG_TYPES) {
        if (t.type_id == type_id)
            return t.type_name;
    }
    return nullptr;
}

// Yields the bytes needed to hold a tag's value. Both bit limits are inclusive and an incomplete
// last byte is dropped: bits 8 to 23 give 16 / 8 = 2, bits 0 to 11 give 12 / 8 = 1. An unknown
// type gives 0.
extern "C" uint32_t fip_tag_cache_width(uint16_t type_id, uint16_t start_bit, uint16_t stop_bit)
{
    if (type_id == FIP_TAG_TYPE_ASCII || type_id == FIP_TAG_TYPE_HEXA) {
        // Without this test the unsigned subtraction would wrap: start 8 and stop 0 would ask for
        // 536870911 bytes.
        if (stop_bit < start_bit)
            return 0;
        return (static_cast<uint32_t>(stop_bit) - start_bit + 1u) / 8u;
    }
    for (const FIP_TAG_TYPE_INFO &t : FIP_TAG_TYPES) {
        if (t.type_id == type_id)
            return t.cache_width;
    }
    return 0;
}

// Accepts null and partly built configurations, because free ignores the members that are still
// null. A context made by create_fip_context points into these arrays and must no longer be used
// afterwards.
extern "C" void free_fipuserconf(FIP_USERCONF *conf)
{
    if (conf == nullptr)
        return;
    free(conf->this_station);
    // Only the arbiter is dereferenced, so only it needs the null test. Each program is one block
    // of fixed-size texts and takes a single free.
    if (conf->arbiter != nullptr) {
        free(conf->arbiter->ba_1_instructions);
        free(conf->arbiter->ba_2_instructions);
        free(conf->arbiter);
    }
    free(conf->variables);
    free(conf->messages);
    free(conf->tags);
    free(conf);
}

namespace {

// The three records every reader starts from: the configuration with a
// zero-filled station and bus arbiter record attached.
FIP_USERCONF *newUserConf()
{
    auto *conf = static_cast<FIP_USERCONF *>(calloc(1, sizeof(FIP_USERCONF)));
    if (conf == nullptr)
        return nullptr;
    conf->this_station = static_cast<FIP_STATION *>(calloc(1, sizeof(FIP_STATION)));
    conf->arbiter = static_cast<FIP_ARBITER *>(calloc(1, sizeof(FIP_ARBITER)));
    // Both allocations are tried before this test; whichever succeeded is released along with
    // conf.
    if (conf->this_station == nullptr || conf->arbiter == nullptr) {
        free_fipuserconf(conf);
        return nullptr;
    }
    return conf;
}

// ---------------------------------------------------------------- XML form

const xmlChar *X(const char *s)
{
    return reinterpret_cast<const xmlChar *>(s);
}

// Case-sensitive comparison with the node's own name; the namespace is not considered.
bool isNamed(const xmlNode *node, const char *name)
{
    return xmlStrcmp(node->name, X(name)) == 0;
}

// Line breaks, indentation and comments between elements are sibling nodes too, so every walk over
// children filters with this.
bool isElement(const xmlNode *node)
{
    return node->type == XML_ELEMENT_NODE;
}

// ---- bounded texts
//
// The text of an element is what the parser's content call gives (the text and
// CDATA of the element and of its descendants, entity references replaced by
// the entities' content), and an attribute's value likewise, but the reader
// never builds it whole: it takes at most kTextBound bytes, the longest field
// text, and stops there. An entity that would expand to gigabytes costs no more
// than a short text. Nodes visited inside entities count against a budget for
// the whole document, so that entities that expand to nothing, many times
// over, cannot keep the reader busy either: a document that spends it is
// refused.

constexpr size_t kTextBound = FIP_TEXT_SIZE - 1;
constexpr size_t kEntityNodeBudget = 1000000;
// Elements nest at most 256 deep in a document the parser accepts, entities 40.
constexpr int kMaxWalkDepth = 1024;

struct EntityBudget {
    size_t nodes_left = kEntityNodeBudget;
    bool spent = false;
};

// The budget of the document xml_to_fipuserconf is reading on this thread; a
// reader function called on its own gets a budget for the one text.
thread_local EntityBudget *document_budget = nullptr;

class BoundedText {
public:
    // skip_leading_space: white space before the first other character is not
    // taken (a number's), so it does not use up the bound.
    explicit BoundedText(bool skip_leading_space = false) : skip_space_(skip_leading_space) {}

    void takeElement(const xmlNode *element) { walk(element->children, false, 0); }

    // An attribute without namespace, or its default from the document's type
    // declaration, as the parser's attribute call finds it; false when absent.
    bool takeAttribute(const xmlNode *element, const char *name)
    {
        xmlAttr *attr = xmlHasNsProp(element, reinterpret_cast<const xmlChar *>(name), nullptr);
        if (attr == nullptr)
            return false;
        if (attr->type == XML_ATTRIBUTE_DECL) {
            append(reinterpret_cast<const xmlAttribute *>(attr)->defaultValue);
            return true;
        }
        walk(attr->children, false, 0);
        return true;
    }

    const char *c_str() const { return text_; }
    size_t size() const { return used_; }

private:
    bool full() const { return used_ == kTextBound || stopped_; }

    void append(const xmlChar *content)
    {
        if (content == nullptr)
            return;
        const char *p = reinterpret_cast<const char *>(content);
        if (skip_space_ && used_ == 0) {
            while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
                ++p;
        }
        const size_t n = strnlen(p, kTextBound - used_);
        memcpy(text_ + used_, p, n);
        used_ += n;
        text_[used_] = '\0';
    }

    // One more node inside an entity; false once the document's budget is spent.
    bool spend()
    {
        EntityBudget *budget = document_budget != nullptr ? document_budget : &own_budget_;
        if (budget->nodes_left == 0) {
            budget->spent = true;
            return false;
        }
        --budget->nodes_left;
        return true;
    }

    void walk(const xmlNode *node, bool in_entity, int depth)
    {
        if (depth > kMaxWalkDepth) {
            stopped_ = true;
            return;
        }
        for (; node != nullptr && !full(); node = node->next) {
            if (in_entity && !spend()) {
                stopped_ = true;
                return;
            }
            switch (node->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                append(node->content);
                break;
            case XML_ENTITY_REF_NODE:
                if (const xmlEntity *entity = xmlGetDocEntity(node->doc, node->name))
                    walk(entity->children, true, depth + 1);
                break;
            case XML_ELEMENT_NODE:
                walk(node->children, in_entity, depth + 1);
                break;
            default:
                break;
            }
        }
    }

    char text_[kTextBound + 1] = {};
    size_t used_ = 0;
    bool skip_space_;
    bool stopped_ = false;
    EntityBudget own_budget_;
};

// A number as the standard conversion with base 0 reads it; the caller cuts
// it to the field's width.
long long toNumber(const BoundedText &text)
{
    return strtoll(text.c_str(), nullptr, 0);
}

long long contentNumber(xmlNode *node)
{
    BoundedText text(true);
    text.takeElement(node);
    return toNumber(text);
}

// An attribute's number; false when the attribute is absent.
bool attributeNumber(xmlNode *node, const char *name, long long *value)
{
    BoundedText text(true);
    if (!text.takeAttribute(node, name))
        return false;
    *value = toNumber(text);
    return true;
}

// Merges an absent attribute with one that says 0; use attributeNumber where the two must differ.
long long attributeNumberOr0(xmlNode *node, const char *name)
{
    long long value = 0;
    attributeNumber(node, name, &value);
    return value;
}

// A flag attribute is true only when its value is exactly "true".
bool attributeFlag(xmlNode *node, const char *name)
{
    BoundedText text;
    return text.takeAttribute(node, name) && strcmp(text.c_str(), "true") == 0;
}

// Keywords are shorter than the bound: a text cut at the bound matches none.
bool contentIs(xmlNode *node, const char *keyword)
{
    BoundedText text;
    text.takeElement(node);
    return strcmp(text.c_str(), keyword) == 0;
}

// The text content into a field of size bytes, cut to size - 1 characters so
// that its terminating zero always fits.
void contentText(xmlNode *node, char *field, size_t size)
{
    memset(field, 0, size);
    BoundedText text;
    text.takeElement(node);
    memcpy(field, text.c_str(), text.size() < size - 1 ? text.size() : size - 1);
}

// Counts the element children of a list; false when they do not fit the
// 16-bit count of the record.
bool listCount(xmlNode *list, uint16_t *count)
{
    // Counts elements only, the same nodes isElement lets through, so array sizes and the index in
    // the reading loops agree.
    const unsigned long n = xmlChildElementCount(list);
    // 65536 children would otherwise be stored as 0.
    if (n > 0xFFFFu)
        return false;
    *count = static_cast<uint16_t>(n);
    return true;
}

// Maps an XML element name to the text that starts its instruction. The opening includes the left
// parenthesis; writeInstruction adds the content and the right one.
struct Instruction {
    const char *element;
    const char *opening;
};

// Several instructions are accepted under two names that give the same text, for example WAIT and
// WAIT_TIME. The element names must stay unique, since the search ends at the first match.
const Instruction kInstructions[] = {
    {"ID_DAT", "SEND_ID_DAT("},    {"SEND_ID_DAT", "SEND_ID_DAT("}, {"ID_MSG", "SEND_ID_MSG("},
    {"SEND_ID_MSG", "SEND_ID_MSG("}, {"SEND_MSG", "SEND_MSG("},     {"SEND_APER", "SEND_APER("},
    {"NEXT_MACRO", "NEXT_MACRO("}, {"SUSPEND", "SUSPEND("},         {"WAIT", "WAIT_TIME("},
    {"WAIT_TIME", "WAIT_TIME("},   {"WAIT_SYNC", "WAIT_SYNC("},     {"TESTP", "TESTP("},
};

// Writes opening, content and ")" into one instruction text, cut at its 19
// characters.
void writeInstruction(xmlNode *node, char (&text)[FIP_BA_INSTRUCTION_SIZE])
{
    memset(text, 0, sizeof(text));
    for (const Instruction &ins : kInstructions) {
        if (!isNamed(node, ins.element))
            continue;
        BoundedText content;
        content.takeElement(node);
        size_t used = 0;
        for (const char *part : {ins.opening, content.c_str(), ")"}) {
            const size_t room = sizeof(text) - 1 - used;
            const size_t n = strnlen(part, room);
            memcpy(text + used, part, n);
            used += n;
        }
        return;
    }
}

} // namespace

// Orders variables by ascending identifier for qsort, which does not promise to keep the order of
// equal identifiers.
extern "C" int IDCompare(const void *a, const void *b)
{
    const uint16_t x = static_cast<const FIP_USERVAR *>(a)->identifier;
    const uint16_t y = static_cast<const FIP_USERVAR *>(b)->identifier;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Reads one scan table into program 1 or 2, chosen by its number attribute. A table with no number
// or another number is passed over with 0; -1 is kept for too many instructions or a failed
// allocation.
extern "C" int parseScrutationTable(xmlDoc *, xmlNode *scan_table, FIP_USERCONF *conf)
{
    if (conf->arbiter == nullptr)
        return 0;
    long long number = 0;
    if (!attributeNumber(scan_table, "number", &number))
        return 0;
    const uint8_t program = static_cast<uint8_t>(number);
    if (program != 1 && program != 2)
        return 0;
    uint16_t count = 0;
    if (!listCount(scan_table, &count))
        return -1;

    char(*texts)[FIP_BA_INSTRUCTION_SIZE] = nullptr;
    // An empty table is valid and becomes a null array with count 0.
    if (count != 0) {
        texts = static_cast<char(*)[FIP_BA_INSTRUCTION_SIZE]>(calloc(count, FIP_BA_INSTRUCTION_SIZE));
        if (texts == nullptr)
            return -1;
    }
    uint16_t index = 0;
    for (xmlNode *child = scan_table->children; child != nullptr && index < count; child = child->next) {
        if (!isElement(child))
            continue;
        writeInstruction(child, texts[index]);
        // Advances for unknown elements too, so an instruction's position in the array equals its
        // position among the table's elements.
        ++index;
    }

    FIP_ARBITER *ba = conf->arbiter;
    if (program == 1) {
        // Replacement waits until the new texts are complete, so a failure above leaves the
        // earlier program in place. A repeated table with the same number frees and replaces the
        // first.
        free(ba->ba_1_instructions);
        ba->nb_ba_1_instructions = count;
        ba->ba_1_instructions = texts;
    } else {
        free(ba->ba_2_instructions);
        ba->nb_ba_2_instructions = count;
        ba->ba_2_instructions = texts;
    }
    return 0;
}

// Fills the existing arbiter record from the element's children. Unknown children are ignored, a
// repeated setting overwrites the earlier one, and only a failing scan table makes the result -1.
extern "C" int parseArbiter(xmlDoc *doc, xmlNode *bus_arbiter, FIP_USERCONF *conf)
{
    FIP_ARBITER *ba = conf->arbiter;
    if (ba == nullptr)
        return 0;
    for (xmlNode *child = bus_arbiter->children; child != nullptr; child = child->next) {
        if (!isElement(child))
            continue;
        if (isNamed(child, "BAMaxSubscriberNumber")) {
            ba->ba_max_subscriber_number = static_cast<uint8_t>(contentNumber(child));
        } else if (isNamed(child, "BAPriority")) {
            ba->ba_priority = static_cast<uint8_t>(contentNumber(child));
        } else if (isNamed(child, "BAMaxPriority")) {
            ba->ba_max_priority = static_cast<uint8_t>(contentNumber(child));
        } else if (isNamed(child, "BAOptimization")) {
            static const char *const kLevels[] = {"OPTIMIZATION_0", "OPTIMIZATION_1", "OPTIMIZATION_2",
                                                  "OPTIMIZATION_3"};
            // Content that matches none of the keywords leaves level 0; "OPTIMIZATION_2" sets 2.
            ba->ba_optimization = 0;
            for (uint8_t level = 0; level < 4; ++level) {
                if (contentIs(child, kLevels[level]))
                    ba->ba_optimization = level;
            }
        } else if (isNamed(child, "BAScanTable")) {
            if (parseScrutationTable(doc, child, conf) != 0)
                return -1;
        }
    }
    return 0;
}

// Fills the record at index, which parseMessages must already have allocated and attached to conf.
// Children may come in any order, and a field without a child stays zero.
extern "C" void parseMessage(xmlDoc *, xmlNode *entry, FIP_USERCONF *conf, uint16_t index)
{
    if (conf->messages == nullptr || index >= conf->nb_messages)
        return;
    FIP_USERMSG &msg = conf->messages[index];
    for (xmlNode *child = entry->children; child != nullptr; child = child->next) {
        if (!isElement(child))
            continue;
        if (isNamed(child, "SourceID")) {
            msg.source_identifier = static_cast<uint16_t>(contentNumber(child));
        } else if (isNamed(child, "DestinationID")) {
            msg.destination_identifier = static_cast<uint16_t>(contentNumber(child));
        } else if (isNamed(child, "SourceSegment")) {
            msg.source_segment = static_cast<uint8_t>(contentNumber(child));
        } else if (isNamed(child, "DestinationSegment")) {
            msg.destination_segment = static_cast<uint8_t>(contentNumber(child));
        } else if (isNamed(child, "Type")) {
            // Only the exact word "toReceive" means reception; any other content, even none, makes
            // the message an emitted one.
            if (contentIs(child, "toReceive")) {
                msg.type = 0;
            } else {
                msg.type = FIP_MSG_TYPE_EMIT;
                msg.channel = 0;
                msg.acknowledgment = attributeFlag(child, "ackRequestEnabled") ? 1 : 0;
                long long channel = 0;
                if (attributeNumber(child, "emissionChannel", &channel))
                    msg.channel = static_cast<uint8_t>(channel);
            }
            // Has to follow the branches above, because both assign type and would erase this bit.
            // A received transfer ends up with the transfer bit alone, for which build_messages
            // prepares no frame.
            if (attributeFlag(child, "fileTransferEnabled"))
                msg.type |= FIP_MSG_TYPE_FILE_TRANSFER;
        }
    }
}

// Works on an attached, zero-filled record like parseMessage. Two different children add bits to
// messages_service, so they use OR and may appear in either order.
extern "C" void parseVariable(xmlDoc *, xmlNode *entry, FIP_USERCONF *conf, uint16_t index)
{
    if (conf->variables == nullptr || index >= conf->nb_variables)
        return;
    FIP_USERVAR &var = conf->variables[index];
    for (xmlNode *child = entry->children; child != nullptr; child = child->next) {
        if (!isElement(child))
            continue;
        if (isNamed(child, "ID")) {
            var.identifier = static_cast<uint16_t>(contentNumber(child));
        } else if (isNamed(child, "PDU")) {
            var.pdu = static_cast<uint16_t>(contentNumber(child));
        } else if (isNamed(child, "Length")) {
            var.length = static_cast<uint16_t>(contentNumber(child));
        } else if (isNamed(child, "Type")) {
            var.type = static_cast<uint8_t>(contentNumber(child));
        } else if (isNamed(child, "Refreshment")) {
            // Both settings are attributes of the element, and one that is absent is stored as 0.
            var.refreshment_type = static_cast<uint8_t>(attributeNumberOr0(child, "type"));
            var.refreshment_period = static_cast<uint16_t>(attributeNumberOr0(child, "period"));
        } else if (isNamed(child, "Promptitude")) {
            var.promptitude_type = static_cast<uint8_t>(attributeNumberOr0(child, "type"));
            var.promptitude_period = static_cast<uint16_t>(attributeNumberOr0(child, "period"));
        } else if (isNamed(child, "AperiodicService")) {
            if (attributeFlag(child, "requestEnabled"))
                var.messages_service |= FIP_MSG_SERVICE_APERIODIC;
        } else if (isNamed(child, "MessagingService")) {
            if (attributeFlag(child, "receptionEnabled"))
                var.messages_service |= FIP_MSG_SERVICE_RECEIVE;
            // With this element present, -1 stands for no emission channel. A variable without the
            // element never gets here and keeps the 0 from calloc.
            var.msg_channel = -1;
            if (attributeFlag(child, "emissionEnabled")) {
                var.messages_service |= FIP_MSG_SERVICE_EMIT;
                long long channel = 0;
                // The number is cut to 16 bits and then read as signed, so 65535 is stored as -1,
                // as in the binary form.
                if (attributeNumber(child, "emissionChannel", &channel))
                    var.msg_channel = static_cast<int16_t>(static_cast<uint16_t>(channel));
            }
        }
    }
}

// Collects the texts and numbers first and resolves the type after the loop, so TypeName may stand
// anywhere among the children.
extern "C" void parseTag(xmlDoc *, xmlNode *entry, FIP_USERCONF *conf, uint16_t index)
{
    if (conf->tags == nullptr || index >= conf->nb_tags)
        return;
    FIP_USERTAG &tag = conf->tags[index];
    for (xmlNode *child = entry->children; child != nullptr; child = child->next) {
        if (!isElement(child))
            continue;
        if (isNamed(child, "TagName")) {
            // A name too long for the field is stored cut, and the lookups by name then find it
            // only under the shortened text.
            contentText(child, tag.tag_name, sizeof(tag.tag_name));
        } else if (isNamed(child, "TagId")) {
            tag.tag_id = static_cast<uint16_t>(contentNumber(child));
        } else if (isNamed(child, "TypeName")) {
            contentText(child, tag.type_name, sizeof(tag.type_name));
        } else if (isNamed(child, "AccessRights")) {
            tag.access_rights = static_cast<uint8_t>(contentNumber(child));
        } else if (isNamed(child, "Description")) {
            contentText(child, tag.description, sizeof(tag.description));
        } else if (isNamed(child, "Identifier")) {
            tag.identifier = static_cast<uint16_t>(contentNumber(child));
        } else if (isNamed(child, "StartBit")) {
            tag.start_bit = static_cast<uint16_t>(contentNumber(child));
        } else if (isNamed(child, "StopBit")) {
            tag.stop_bit = static_cast<uint16_t>(contentNumber(child));
        } else if (isNamed(child, "Endianness")) {
            tag.endianness = static_cast<uint8_t>(contentNumber(child));
        }
    }
    // type_name always holds its terminating zero (contentText, calloc).
    const FIP_TAG_TYPE_INFO *type = findTagType(tag.type_name);
    tag.type_id = type ? type->type_id : FIP_TAG_TYPE_BOOL;
    // Overrides whatever Endianness said for these types, and depends on the numeric order of the
    // type ids. An unknown type name becomes Bool above but skips this step, so its Endianness is
    // kept.
    if (type != nullptr && type->type_id <= FIP_TAG_TYPE_UINT8)
        tag.endianness = 0xFF;
}

namespace {

using EntryReader = void (*)(xmlDoc *, xmlNode *, FIP_USERCONF *, uint16_t);

// The array of a list: one zero-filled record per element child, none for
// an empty list.
template <typename Record>
bool newList(xmlNode *list, Record **records, uint16_t *count)
{
    *records = nullptr;
    if (!listCount(list, count))
        return false;
    // An empty list succeeds with a null array; the caller tells it from failure by the return
    // value, not by the pointer.
    if (*count == 0)
        return true;
    *records = static_cast<Record *>(calloc(*count, sizeof(Record)));
    return *records != nullptr;
}

// Visits the element children with an index that advances for each of them;
// a child of the entry's name is read into the record at the index.
void visitList(xmlDoc *doc, xmlNode *list, FIP_USERCONF *conf, uint16_t count, const char *entry_name,
               EntryReader read_entry)
{
    uint16_t index = 0;
    for (xmlNode *child = list->children; child != nullptr && index < count; child = child->next) {
        if (!isElement(child))
            continue;
        // A child of another name still uses up an index, so its record stays zero-filled in the
        // array instead of shifting the later ones.
        if (isNamed(child, entry_name))
            read_entry(doc, child, conf, index);
        ++index;
    }
}

} // namespace

// A second list of the same name replaces the first one's array.
extern "C" int parseMessages(xmlDoc *doc, xmlNode *list, FIP_USERCONF *conf)
{
    FIP_USERMSG *records = nullptr;
    uint16_t count = 0;
    // The new array is obtained before the old one is freed, so on failure conf keeps its previous
    // list and matching count.
    if (!newList(list, &records, &count))
        return -1;
    free(conf->messages);
    // Array and count must both be in conf before the visit, because parseMessage reaches its
    // record through them and checks the index against the count.
    conf->messages = records;
    conf->nb_messages = count;
    visitList(doc, list, conf, count, "Message", parseMessage);
    return 0;
}

// Replaces the list as parseMessages does, then sorts it, so positions in the array no longer
// follow the document.
extern "C" int parseVariables(xmlDoc *doc, xmlNode *list, FIP_USERCONF *conf)
{
    FIP_USERVAR *records = nullptr;
    uint16_t count = 0;
    if (!newList(list, &records, &count))
        return -1;
    free(conf->variables);
    conf->variables = records;
    conf->nb_variables = count;
    visitList(doc, list, conf, count, "Variable", parseVariable);
    // Sorting moves whole records, so it has to finish before a context stores pointers to them.
    // Zero-filled records left by foreign children have identifier 0 and move to the front.
    if (records != nullptr)
        qsort(records, count, sizeof(FIP_USERVAR), IDCompare);
    return 0;
}

// Same replacement as for messages; tags keep their document order.
extern "C" int parseTags(xmlDoc *doc, xmlNode *list, FIP_USERCONF *conf)
{
    FIP_USERTAG *records = nullptr;
    uint16_t count = 0;
    if (!newList(list, &records, &count))
        return -1;
    free(conf->tags);
    conf->tags = records;
    conf->nb_tags = count;
    visitList(doc, list, conf, count, "Tag", parseTag);
    return 0;
}

namespace {

// The children of the root element; -1 when the configuration cannot be built.
int parseStation(xmlDoc *doc, xmlNode *root, FIP_USERCONF *conf)
{
    for (xmlNode *child = root->children; child != nullptr; child = child->next) {
        if (!isElement(child))
            continue;
        int rc = 0;
        if (isNamed(child, "SubscriberName")) {
            contentText(child, conf->this_station->subscriber_name, sizeof(conf->this_station->subscriber_name));
        } else if (isNamed(child, "SubscriberNumber")) {
            conf->this_station->subscriber_number = static_cast<uint8_t>(contentNumber(child));
        } else if (isNamed(child, "Speed")) {
            conf->speed = static_cast<uint8_t>(contentNumber(child));
        } else if (isNamed(child, "TSlot")) {
            conf->t_slot = static_cast<uint8_t>(contentNumber(child));
        } else if (isNamed(child, "Silence")) {
            conf->silence = static_cast<uint8_t>(contentNumber(child));
        } else if (isNamed(child, "TurnAround")) {
            conf->turn_around = static_cast<uint8_t>(contentNumber(child));
        } else if (isNamed(child, "FrameType")) {
            conf->frame_type = contentIs(child, "WorldFIP") ? 1 : contentIs(child, "SlowFIP") ? 2 : 0;
        } else if (isNamed(child, "BusArbiter")) {
            conf->is_arbiter = attributeFlag(child, "enabled") ? 1 : 0;
            if (conf->is_arbiter == 1)
                rc = parseArbiter(doc, child, conf);
        } else if (isNamed(child, "Messages")) {
            rc = parseMessages(doc, child, conf);
        } else if (isNamed(child, "Variables")) {
            rc = parseVariables(doc, child, conf);
        } else if (isNamed(child, "Tags")) {
            rc = parseTags(doc, child, conf);
        }
        if (rc != 0)
            return rc;
        if (document_budget != nullptr && document_budget->spent)
            return -1;
    }
    return 0;
}

// libxml2 reports its errors through the calling thread's error handlers, and
// some of them (I/O errors) reach standard error whatever the parser's options
// say. While a configuration is read, both handlers are the reader's: nothing
// is printed, and an allocation failure anywhere in the parser is noted, so that
// the reader fails instead of building from a partial tree. The handlers the
// thread had are put back afterwards.
class QuietParser {
public:
    QuietParser()
        : generic_(xmlGenericError), generic_context_(xmlGenericErrorContext),
          structured_(xmlStructuredError), structured_context_(xmlStructuredErrorContext)
    {
        xmlSetGenericErrorFunc(nullptr, ignore);
        xmlSetStructuredErrorFunc(this, note);
    }
    ~QuietParser()
    {
        xmlSetGenericErrorFunc(generic_context_, generic_);
        xmlSetStructuredErrorFunc(structured_context_, structured_);
    }
    QuietParser(const QuietParser &) = delete;
    QuietParser &operator=(const QuietParser &) = delete;

    bool outOfMemory() const { return out_of_memory_; }

private:
    static void ignore(void *, const char *, ...) {}
    // The error record's constness differs between libxml2 versions.
    template <typename Error>
    static void note(void *self, Error error)
    {
        if (error != nullptr && (error->code == XML_ERR_NO_MEMORY || error->domain == XML_FROM_MEMORY))
            static_cast<QuietParser *>(self)->out_of_memory_ = true;
    }

    xmlGenericErrorFunc generic_;
    void *generic_context_;
    xmlStructuredErrorFunc structured_;
    void *structured_context_;
    bool out_of_memory_ = false;
};

// Parses the open file and reads the station from it; false when it gives no
// configuration.
bool readXml(int fd, FIP_USERCONF *conf)
{
    QuietParser quiet;
    EntityBudget budget;
    document_budget = &budget;
    // Nothing is fetched from the network; external entities, the external
    // type declaration and inclusions are not loaded (no option asks for them)
    // and entity references stay references in the tree.
    xmlDoc *doc = xmlReadFd(fd, nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    bool ok = doc != nullptr && !quiet.outOfMemory();
    if (ok) {
        xmlNode *root = xmlDocGetRootElement(doc);
        ok = root != nullptr && isNamed(root, "StationConfiguration") && parseStation(doc, root, conf) == 0;
    }
    xmlFreeDoc(doc);
    document_budget = nullptr;
    return ok && !budget.spent && !quiet.outOfMemory();
}

} // namespace

extern "C" FIP_USERCONF *xml_to_fipuserconf(const char *path)
{
    FIP_USERCONF *conf = newUserConf();
    if (conf == nullptr)
        return nullptr;
    const int fd = tarnova::open_regular_file(path);
    bool ok = fd >= 0;
    if (ok) {
        ok = readXml(fd, conf);
        close(fd);
    }
    xmlCleanupParser();

    if (!ok) {
        free_fipuserconf(conf);
        return nullptr;
    }
    return conf;
}

// ------------------------------------------------------------- binary form

namespace {

// Ten characters of "NAVOR 4.00" plus their terminating zero.
constexpr size_t kHeaderSize = 11;
// Read and discarded after the header, so the first program's count starts at byte 11 + 262 = 273.
constexpr size_t kSkippedSize = 262;
constexpr size_t kInstructionRecord = 15;
// Whole records are read although few of their bytes are used; the size must stay exact or every
// later section would be read from the wrong place.
constexpr size_t kMessageRecord = 527;
constexpr size_t kNetworkBlock = 34;
constexpr size_t kVariableRecord = 566;

// Treats a short read as failure, whether it comes from the end of the file or from an error.
bool readExact(FILE *f, void *buffer, size_t size)
{
    return fread(buffer, 1, size, f) == size;
}

// Assembles the value byte by byte, whatever the host's order or alignment: bytes 0x34 0x12 give
// 0x1234.
uint16_t le16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Two bytes hold at most 65535, so the count fits its field without the range check the XML lists
// need.
bool readCount(FILE *f, uint16_t *count)
{
    unsigned char b[2];
    if (!readExact(f, b, sizeof(b)))
        return false;
    *count = le16(b);
    return true;
}

using InstructionTexts = char (*)[FIP_BA_INSTRUCTION_SIZE];

// One bus arbiter program: its count, then its 15-byte texts, each copied into
// a 20-byte instruction text up to its zero or the end of the record.
bool readProgram(FILE *f, FIP_ARBITER *ba, int program)
{
    uint16_t count = 0;
    if (!readCount(f, &count))
        return false;
    InstructionTexts texts = nullptr;
    if (count != 0) {
        texts = static_cast<InstructionTexts>(calloc(count, FIP_BA_INSTRUCTION_SIZE));
        if (texts == nullptr)
            return false;
    }
    // Attached before any record is read, so free_fipuserconf finds the array if the file ends too
    // early.
    if (program == 1) {
        ba->nb_ba_1_instructions = count;
        ba->ba_1_instructions = texts;
    } else {
        ba->nb_ba_2_instructions = count;
        ba->ba_2_instructions = texts;
    }
    for (uint16_t i = 0; i < count; ++i) {
        char record[kInstructionRecord];
        if (!readExact(f, record, sizeof(record)))
            return false;
        // A record may fill its 15 bytes without a zero. The text still ends properly, since
        // calloc zeroed all 20 bytes and at most 15 are overwritten.
        memcpy(texts[i], record, strnlen(record, sizeof(record)));
    }
    return true;
}

// An empty section leaves the list null with count 0. The array is attached before the loop so
// that a truncated file does not leak it.
bool readMessages(FILE *f, FIP_USERCONF *conf)
{
    uint16_t count = 0;
    if (!readCount(f, &count))
        return false;
    if (count == 0)
        return true;
    auto *messages = static_cast<FIP_USERMSG *>(calloc(count, sizeof(FIP_USERMSG)));
    if (messages == nullptr)
        return false;
    conf->nb_messages = count;
    conf->messages = messages;
    for (uint16_t i = 0; i < count; ++i) {
        unsigned char r[kMessageRecord];
        if (!readExact(f, r, sizeof(r)))
            return false;
        FIP_USERMSG &msg = messages[i];
        msg.source_identifier = le16(r + 0);
        msg.destination_identifier = le16(r + 2);
        msg.source_segment = r[8];
        msg.destination_segment = r[9];
        // The type bits are taken from the byte as they stand. Channel and acknowledgment are not
        // read in this form and stay zero.
        msg.type = r[522];
    }
    return true;
}

bool readNetwork(FILE *f, FIP_USERCONF *conf)
{
    unsigned char b[kNetworkBlock];
    if (!readExact(f, b, sizeof(b)))
        return false;
    // The values take 16 bits each in the block but 8 in the configuration, so only the low byte
    // is kept: 0x0102 becomes 2.
    conf->speed = static_cast<uint8_t>(le16(b + 2));
    conf->t_slot = static_cast<uint8_t>(le16(b + 4));
    conf->turn_around = static_cast<uint8_t>(le16(b + 6));
    conf->silence = static_cast<uint8_t>(le16(b + 8));
    conf->frame_type = b[27];
    // These arbiter settings are fixed values, not taken from the block.
    conf->arbiter->ba_max_subscriber_number = 255;
    conf->arbiter->ba_priority = 0;
    conf->arbiter->ba_max_priority = 0;
    conf->arbiter->ba_optimization = 0;
    return true;
}

// Keeps the file's order, unlike parseVariables, which sorts; the lookups scan linearly and work
// with either.
bool readVariables(FILE *f, FIP_USERCONF *conf)
{
    uint16_t count = 0;
    if (!readCount(f, &count))
        return false;
    if (count == 0)
        return true;
    auto *variables = static_cast<FIP_USERVAR *>(calloc(count, sizeof(FIP_USERVAR)));
    if (variables == nullptr)
        return false;
    conf->nb_variables = count;
    conf->variables = variables;
    for (uint16_t i = 0; i < count; ++i) {
        unsigned char r[kVariableRecord];
        if (!readExact(f, r, sizeof(r)))
            return false;
        FIP_USERVAR &var = variables[i];
        var.identifier = le16(r + 0);
        var.pdu = le16(r + 512);
        var.length = le16(r + 514);
        var.msg_channel = static_cast<int16_t>(le16(r + 516));
        var.type = r[556];
        var.refreshment_type = r[557];
        var.promptitude_type = r[558];
        var.messages_service = r[559];
        var.refreshment_period = le16(r + 560);
        var.promptitude_period = le16(r + 562);
    }
    return true;
}

bool readBinary(FILE *f, FIP_USERCONF *conf)
{
    char header[kHeaderSize];
    // Comparing all 11 bytes includes the terminating zero, so a longer version text with the same
    // beginning is refused.
    if (!readExact(f, header, sizeof(header)) || memcmp(header, "NAVOR 4.00", sizeof(header)) != 0)
        return false;
    unsigned char skipped[kSkippedSize];
    // Reading these bytes instead of seeking past them makes a file that ends here fail at once.
    if (!readExact(f, skipped, sizeof(skipped)))
        return false;
    // The stream only moves forward, so this order is the file's layout; && evaluates from left to
    // right and stops at the first section that fails.
    return readProgram(f, conf->arbiter, 1) && readProgram(f, conf->arbiter, 2) && readMessages(f, conf) &&
           readNetwork(f, conf) && readVariables(f, conf);
}

} // namespace

// Gives the same ownership and null-on-failure result as xml_to_fipuserconf. This form has no tag
// section, so the tag list stays empty.
extern "C" FIP_USERCONF *cnf_to_fipuserconf(const char *path)
{
    FIP_USERCONF *conf = newUserConf();
    if (conf == nullptr)
        return nullptr;
    FILE *f = tarnova::open_for_reading(path);
    if (f == nullptr) {
        free_fipuserconf(conf);
        return nullptr;
    }
    bool ok = readBinary(f, conf);
    // A failed close also rejects the configuration, even if every section was read.
    if (fclose(f) != 0)
        ok = false;
    if (!ok) {
        free_fipuserconf(conf);
        return nullptr;
    }
    return conf;
}
