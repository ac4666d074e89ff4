// OPC UA gateway: server life cycle, address space built from the thread's
// run-time context, and the data-source and method callbacks behind its nodes.
//
// Everything runs on the application's thread. The callbacks run inside
// UA_Server_run_iterate, called from TN_OPCUA_RUN_ITERATE, and call the TN_
// functions that work on that thread's records.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/eventloop.h>
#include <open62541/plugin/log_stdout.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <tarnova/context.h>
#include <tarnova/fip_devctl.h>
#include <tarnova/fipcode.h>
#include <tarnova/opcua.h>

#include "../internal.h"
#include <tarnova/records.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>
#include <tarnova/tn_ops.h>

namespace {

// Process-wide state of the gateway (one gateway per process, unlocked).
// baNumber: the bus arbiter program of "Start BA", switched by "Toggle BA".
uint8_t baNumber = 0;

// Logins accepted for user name login, handed to the server at start-up.
UA_UsernamePasswordLogin *logins = nullptr;
size_t nbLogins = 0;

// Folder ids, namespace 1.
constexpr uint32_t FOLDER_DEVICE = 10000;
constexpr uint32_t FOLDER_ARBITER = 10001;
constexpr uint32_t FOLDER_ARBITER_STATUS = 10002;
constexpr uint32_t FOLDER_ARBITER_CONTROLS = 10003;
constexpr uint32_t FOLDER_MEDIUM = 10004;
constexpr uint32_t FOLDER_MEDIUM_STATUS = 10005;
constexpr uint32_t FOLDER_MEDIUM_CONTROLS = 10006;
constexpr uint32_t FOLDER_VARIABLES = 10007;
constexpr uint32_t FOLDER_MESSAGES = 10008;
constexpr uint32_t FOLDER_TAGS = 10009;
constexpr uint32_t FOLDER_VARIABLES_OUT = 10010;
constexpr uint32_t FOLDER_VARIABLES_IN = 10011;
constexpr uint32_t FOLDER_MESSAGES_OUT = 10012;
constexpr uint32_t FOLDER_MESSAGES_IN = 10013;
constexpr uint32_t FOLDER_TAGS_OUT = 10014;
constexpr uint32_t FOLDER_TAGS_IN = 10015;

constexpr uint16_t GATEWAY_NS = 1;
constexpr size_t TEXT_SIZE = 256;

// Status that a variable read answers when the variable holds no value
// received from the network yet; the buffered value is answered then.
constexpr uint32_t STATUS_NO_VALUE_RECEIVED = 0x60000000u;

// What a client is answered when the library call behind its write or method
// call fails (the printed line tells which failure it was).
constexpr UA_StatusCode STATUS_CALL_FAILED = UA_STATUSCODE_BADDEVICEFAILURE;
// A message write that the emission queue has no room for: the client may
// send it again once the bus has carried the queued messages away.
constexpr UA_StatusCode STATUS_QUEUE_FULL = UA_STATUSCODE_BADRESOURCEUNAVAILABLE;
// The status of a read whose library call failed: the value answered is the
// last one the gateway holds, which the station could not refresh.
constexpr UA_StatusCode STATUS_LAST_VALUE = UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE;

// Limits of the server configuration.
constexpr uint16_t MAX_SECURE_CHANNELS = 40;
constexpr uint32_t MAX_SECURITY_TOKEN_LIFETIME_MS = 600000;
constexpr uint16_t MAX_SESSIONS = 100;
constexpr double MAX_SESSION_TIMEOUT_MS = 3600000.0;
constexpr uint32_t TCP_BUFFER_SIZE = 65535;

// The largest message a client may send is sized for the largest request
// this address space needs, a write of every data node at once (a browse or a
// read of every node takes far less): per node its value at its full size and
// at most WRITE_VALUE_BYTES of node id (a message's string id of 14
// characters), attribute, index range, value header, time stamps and status,
// plus room for the request's own header; never less than
// TCP_LEAST_MESSAGE_SIZE, which every other request of a client fits in. A
// client that goes past it is disconnected, so one connection never holds
// more than that of a message that does not end.
constexpr uint32_t WRITE_VALUE_BYTES = 64;
constexpr uint32_t REQUEST_HEADER_BYTES = 64 * 1024;
constexpr uint32_t TCP_LEAST_MESSAGE_SIZE = 1024 * 1024;
// A client sends chunks of at least 8192 bytes (the smallest buffer the
// protocol allows), 24 of which are headers: the chunk count lets the largest
// message come in such chunks.
constexpr uint32_t TCP_SMALLEST_CHUNK_BODY = 8192 - 24;

// OPC UA built-in type of each tag type_id; -1 for a type_id without one.
int tagBuiltinType(uint16_t type_id)
{
    switch (type_id) {
    case FIP_TAG_TYPE_BOOL: return UA_TYPES_BOOLEAN;
    case FIP_TAG_TYPE_INT8: return UA_TYPES_SBYTE;
    case FIP_TAG_TYPE_UINT8: return UA_TYPES_BYTE;
    case FIP_TAG_TYPE_INT16: return UA_TYPES_INT16;
    case FIP_TAG_TYPE_UINT16: return UA_TYPES_UINT16;
    case FIP_TAG_TYPE_INT32: return UA_TYPES_INT32;
    case FIP_TAG_TYPE_UINT32: return UA_TYPES_UINT32;
    case FIP_TAG_TYPE_INT64: return UA_TYPES_INT64;
    case FIP_TAG_TYPE_UINT64: return UA_TYPES_UINT64;
    case FIP_TAG_TYPE_FLOAT: return UA_TYPES_FLOAT;
    case FIP_TAG_TYPE_DOUBLE: return UA_TYPES_DOUBLE;
    case FIP_TAG_TYPE_ASCII: return UA_TYPES_STRING;
    case FIP_TAG_TYPE_HEXA: return UA_TYPES_BYTESTRING;
    default: return -1;
    }
}

bool isTextTag(uint16_t type_id)
{
    return type_id == FIP_TAG_TYPE_ASCII || type_id == FIP_TAG_TYPE_HEXA;
}

// A scalar (array length 0 and data present) of exactly this built-in type.
bool isScalarOf(const UA_DataValue *value, int type_index)
{
    if (value == nullptr || !value->hasValue || type_index < 0)
        return false;
    return value->value.type == &UA_TYPES[type_index] && UA_Variant_isScalar(&value->value);
}

void printFailure(const char *callback, uint32_t status)
{
    printf("TN - OPC UA - [%s]: %s\n", callback, GET_VTL_ERROR(status));
}

// What a write or method callback answers for its library call's status; a
// failure leaves its line.
UA_StatusCode callResult(const char *callback, uint32_t status)
{
    if (status == VTL_OK)
        return UA_STATUSCODE_GOOD;
    printFailure(callback, status);
    return status == VTL_ERR_FIPCODE_SEND_FIFO_FULL ? STATUS_QUEUE_FULL : STATUS_CALL_FAILED;
}

// ---------------------------------------------------------------------------
// Read answers

// A read answered with a Bad status and no value.
UA_StatusCode answerStatus(UA_DataValue *out, UA_StatusCode status)
{
    out->status = status;
    out->hasStatus = true;
    return UA_STATUSCODE_GOOD;
}

// Sets a copy of the scalar as the answer's value with its status (Good
// needs none), then the source time stamp when it is asked for.
UA_StatusCode answerScalar(UA_DataValue *out, const void *scalar, int type_index,
                           UA_Boolean source_time_stamp, UA_StatusCode quality = UA_STATUSCODE_GOOD)
{
    UA_StatusCode status = UA_Variant_setScalarCopy(&out->value, scalar, &UA_TYPES[type_index]);
    if (status != UA_STATUSCODE_GOOD)
        return status;
    out->hasValue = true;
    if (quality != UA_STATUSCODE_GOOD) {
        out->status = quality;
        out->hasStatus = true;
    }
    if (source_time_stamp) {
        out->sourceTimestamp = UA_DateTime_now();
        out->hasSourceTimestamp = true;
    }
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode answerBytes(UA_DataValue *out, uint8_t *bytes, size_t length, int type_index,
                          UA_Boolean source_time_stamp, UA_StatusCode quality = UA_STATUSCODE_GOOD)
{
    UA_ByteString text;  // UA_String and UA_ByteString share one layout
    text.length = length;
    text.data = bytes;
    return answerScalar(out, &text, type_index, source_time_stamp, quality);
}

// The quality of a value that a read refreshed with this status: a value
// never received from the network yet is still the buffered one.
UA_StatusCode readQuality(uint32_t status)
{
    return status == VTL_OK || status == STATUS_NO_VALUE_RECEIVED ? UA_STATUSCODE_GOOD
                                                                 : STATUS_LAST_VALUE;
}

// An Ascii tag's K bytes as a String: valid UTF-8 up to the first invalid or
// unfinished sequence, zeros from there on (tarnova::utf8_prefix).
UA_StatusCode answerText(UA_DataValue *out, const uint8_t *bytes, size_t width, UA_Boolean source_time_stamp,
                         UA_StatusCode quality)
{
    uint8_t *text = static_cast<uint8_t *>(calloc(width > 0 ? width : 1, 1));
    if (text == nullptr)
        return UA_STATUSCODE_BADOUTOFMEMORY;
    size_t valid = tarnova::utf8_prefix(bytes, width);
    if (valid > 0)
        memcpy(text, bytes, valid);
    UA_StatusCode status = answerBytes(out, text, width, UA_TYPES_STRING, source_time_stamp, quality);
    free(text);
    return status;
}

// ---------------------------------------------------------------------------
// Data-source callbacks (handles: FIP_VAR_CTX, FIP_MSG_CTX, FIP_TAG_CTX)

UA_StatusCode readVar(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *handle,
                      UA_Boolean source_time_stamp, const UA_NumericRange *range, UA_DataValue *out)
{
    if (range != nullptr)
        return answerStatus(out, UA_STATUSCODE_BADINDEXRANGEINVALID);
    FIP_VAR_CTX *entry = static_cast<FIP_VAR_CTX *>(handle);
    if (entry == nullptr || entry->conf == nullptr || entry->value == nullptr)
        return UA_STATUSCODE_GOOD;
    UA_StatusCode quality = UA_STATUSCODE_GOOD;
    if (entry->conf->type == 1) {
        FIP_VAR_VALUE buffer;
        memset(&buffer, 0, sizeof(buffer));
        uint8_t promptness = 0;
        uint8_t refreshment = 0;
        uint32_t status = TN_READ_VAR(entry->conf->identifier, &buffer, &promptness, &refreshment);
        quality = readQuality(status);
        if (quality != UA_STATUSCODE_GOOD)
            printFailure("readVar", status);
    }
    return answerBytes(out, entry->value, entry->conf->length, UA_TYPES_BYTESTRING,
                       source_time_stamp, quality);
}

UA_StatusCode writeVar(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *handle,
                       const UA_NumericRange *range, const UA_DataValue *value)
{
    if (range != nullptr)
        return UA_STATUSCODE_BADINDEXRANGEINVALID;
    FIP_VAR_CTX *entry = static_cast<FIP_VAR_CTX *>(handle);
    if (entry == nullptr || entry->conf == nullptr || entry->value == nullptr ||
        entry->conf->type != 0)
        return UA_STATUSCODE_BADNOTWRITABLE;
    if (!isScalarOf(value, UA_TYPES_BYTESTRING))
        return UA_STATUSCODE_BADTYPEMISMATCH;
    const UA_ByteString *bytes = static_cast<const UA_ByteString *>(value->value.data);
    uint8_t buffer[FIP_VAR_WRITE_SIZE];
    memset(buffer, 0, sizeof(buffer));
    size_t n = bytes->length < sizeof(buffer) ? bytes->length : sizeof(buffer);
    if (n > 0)
        memcpy(buffer, bytes->data, n);
    uint32_t status = TN_WRITE_VAR(entry->conf->identifier, buffer);
    return callResult("writeVar", status);
}

UA_StatusCode readMsg(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *handle,
                      UA_Boolean source_time_stamp, const UA_NumericRange *range, UA_DataValue *out)
{
    if (range != nullptr)
        return answerStatus(out, UA_STATUSCODE_BADINDEXRANGEINVALID);
    FIP_MSG_CTX *entry = static_cast<FIP_MSG_CTX *>(handle);
    if (entry == nullptr || entry->conf == nullptr || entry->data == nullptr)
        return UA_STATUSCODE_GOOD;
    // The payload buffer holds FIP_MSG_DATA_SIZE bytes whatever the length says.
    size_t length = entry->data_length < FIP_MSG_DATA_SIZE ? entry->data_length : FIP_MSG_DATA_SIZE;
    return answerBytes(out, entry->data, length, UA_TYPES_BYTESTRING, source_time_stamp);
}

UA_StatusCode writeMsg(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *handle,
                       const UA_NumericRange *range, const UA_DataValue *value)
{
    if (range != nullptr)
        return UA_STATUSCODE_BADINDEXRANGEINVALID;
    FIP_MSG_CTX *entry = static_cast<FIP_MSG_CTX *>(handle);
    if (entry == nullptr || entry->conf == nullptr || entry->data == nullptr ||
        entry->conf->type != 1)
        return UA_STATUSCODE_BADNOTWRITABLE;
    if (!isScalarOf(value, UA_TYPES_BYTESTRING))
        return UA_STATUSCODE_BADTYPEMISMATCH;
    const UA_ByteString *bytes = static_cast<const UA_ByteString *>(value->value.data);
    size_t n = bytes->length < FIP_MSG_DATA_SIZE ? bytes->length : FIP_MSG_DATA_SIZE;
    const FIP_USERMSG *conf = entry->conf;

    // Control word, length and identifiers go most significant byte first.
    FIP_MSG_FRAME frame;
    memset(&frame, 0, sizeof(frame));
    uint8_t *b = reinterpret_cast<uint8_t *>(&frame);
    uint16_t control = conf->acknowledgment != 0 ? FIP_MSG_CONTROL_ACK : 0;
    uint16_t length = static_cast<uint16_t>(n + FIP_MSG_ADDRESS_SIZE);
    uint16_t destination = conf->destination_identifier;
    uint16_t source = conf->source_identifier;
    b[0] = static_cast<uint8_t>(control >> 8);
    b[1] = static_cast<uint8_t>(control);
    b[2] = static_cast<uint8_t>(length >> 8);
    b[3] = static_cast<uint8_t>(length);
    b[4] = static_cast<uint8_t>(destination >> 8);
    b[5] = static_cast<uint8_t>(destination);
    b[6] = conf->destination_segment;
    b[7] = static_cast<uint8_t>(source >> 8);
    b[8] = static_cast<uint8_t>(source);
    b[9] = conf->source_segment;
    if (n > 0)
        memcpy(frame.data, bytes->data, n);

    uint32_t status = TN_WRITE_MSG(conf->channel, &frame);
    return callResult("writeMsg", status);
}

UA_StatusCode readTag(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *handle,
                      UA_Boolean source_time_stamp, const UA_NumericRange *range, UA_DataValue *out)
{
    if (range != nullptr)
        return answerStatus(out, UA_STATUSCODE_BADINDEXRANGEINVALID);
    FIP_TAG_CTX *entry = static_cast<FIP_TAG_CTX *>(handle);
    if (entry == nullptr || entry->conf == nullptr || entry->value == nullptr)
        return UA_STATUSCODE_GOOD;
    const FIP_USERTAG *conf = entry->conf;
    int type_index = tagBuiltinType(conf->type_id);
    if (type_index < 0)
        return UA_STATUSCODE_GOOD;
    // A failed read leaves the cache as it was: its last value is answered.
    UA_StatusCode quality = readQuality(TN_READ_TAG(conf->tag_id, entry->value));
    if (isTextTag(conf->type_id)) {
        size_t width = fip_tag_cache_width(conf->type_id, conf->start_bit, conf->stop_bit);
        if (conf->type_id == FIP_TAG_TYPE_ASCII)
            return answerText(out, entry->value, width, source_time_stamp, quality);
        return answerBytes(out, entry->value, width, type_index, source_time_stamp, quality);
    }
    return answerScalar(out, entry->value, type_index, source_time_stamp, quality);
}

UA_StatusCode writeTag(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *handle,
                       const UA_NumericRange *range, const UA_DataValue *value)
{
    if (range != nullptr)
        return UA_STATUSCODE_BADINDEXRANGEINVALID;
    FIP_TAG_CTX *entry = static_cast<FIP_TAG_CTX *>(handle);
    if (entry == nullptr || entry->conf == nullptr || entry->value == nullptr ||
        entry->conf->access_rights != 0)
        return UA_STATUSCODE_BADNOTWRITABLE;
    const FIP_USERTAG *conf = entry->conf;
    int type_index = tagBuiltinType(conf->type_id);
    if (!isScalarOf(value, type_index))
        return UA_STATUSCODE_BADTYPEMISMATCH;

    uint32_t status;
    if (isTextTag(conf->type_id)) {
        // The tag's K bytes: the text's first bytes, zero-padded; an Ascii
        // text is cut where a whole UTF-8 character ends.
        size_t width = fip_tag_cache_width(conf->type_id, conf->start_bit, conf->stop_bit);
        const UA_ByteString *text = static_cast<const UA_ByteString *>(value->value.data);
        uint8_t *buffer = static_cast<uint8_t *>(calloc(width > 0 ? width : 1, 1));
        if (buffer == nullptr)
            return UA_STATUSCODE_BADOUTOFMEMORY;
        size_t n = text->length < width ? text->length : width;
        if (conf->type_id == FIP_TAG_TYPE_ASCII && n > 0)
            n = tarnova::utf8_prefix(text->data, n);
        if (n > 0)
            memcpy(buffer, text->data, n);
        status = TN_WRITE_TAG(conf->tag_id, buffer);
        free(buffer);
    } else {
        status = TN_WRITE_TAG(conf->tag_id, value->value.data);
    }
    return callResult("writeTag", status);
}

// ---------------------------------------------------------------------------
// Method callbacks

UA_StatusCode startBAMethod(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *,
                            const UA_NodeId *, void *, size_t, const UA_Variant *, size_t,
                            UA_Variant *)
{
    uint32_t status = TN_RUN_BA(baNumber);
    return callResult("startBAMethod", status);
}

UA_StatusCode stopBAMethod(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *,
                           const UA_NodeId *, void *, size_t, const UA_Variant *, size_t,
                           UA_Variant *)
{
    uint32_t status = TN_STOP_BA();
    return callResult("stopBAMethod", status);
}

UA_StatusCode toggleBAMethod(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *, void *,
                             const UA_NodeId *, void *, size_t, const UA_Variant *, size_t,
                             UA_Variant *)
{
    baNumber = baNumber == 1 ? 2 : 1;
    uint32_t status = TN_CHANGE_MACROCYCLE(baNumber);
    return callResult("toggleBAMethod", status);
}

// ---------------------------------------------------------------------------
// Address space

struct DirectionCounts {
    unsigned variables_in = 0;   // consumed, type 1
    unsigned variables_out = 0;  // produced, type 0
    unsigned messages_in = 0;    // received, type 0
    unsigned messages_out = 0;   // emitted, type 1
    unsigned tags_in = 0;        // access_rights 1
    unsigned tags_out = 0;       // access_rights 0
};

DirectionCounts countDirections(const FIP_CONTEXT *context)
{
    DirectionCounts c;
    if (context->variables_ctx != nullptr) {
        for (uint16_t i = 0; i < context->nb_variables_ctx; ++i) {
            const FIP_USERVAR *conf = context->variables_ctx[i].conf;
            if (conf == nullptr)
                continue;
            c.variables_in += conf->type == 1;
            c.variables_out += conf->type == 0;
        }
    }
    if (context->messages_ctx != nullptr) {
        for (uint16_t i = 0; i < context->nb_messages_ctx; ++i) {
            const FIP_USERMSG *conf = context->messages_ctx[i].conf;
            if (conf == nullptr)
                continue;
            c.messages_in += conf->type == 0;
            c.messages_out += conf->type == 1;
        }
    }
    if (context->tags_ctx != nullptr) {
        for (uint16_t i = 0; i < context->nb_tags_ctx; ++i) {
            const FIP_USERTAG *conf = context->tags_ctx[i].conf;
            if (conf == nullptr)
                continue;
            c.tags_in += conf->access_rights == 1;
            c.tags_out += conf->access_rights == 0;
        }
    }
    return c;
}

UA_LocalizedText localized(const char *text)
{
    return UA_LOCALIZEDTEXT(const_cast<char *>("en_US"), const_cast<char *>(text));
}

UA_QualifiedName browseName(const char *text)
{
    return UA_QUALIFIEDNAME(GATEWAY_NS, const_cast<char *>(text));
}

void addFolder(UA_Server *server, uint32_t id, const char *name, UA_NodeId parent)
{
    UA_ObjectAttributes attr = UA_ObjectAttributes_default;
    attr.displayName = localized(name);
    attr.description = localized(name);
    attr.writeMask = 0;
    attr.userWriteMask = 0;
    attr.eventNotifier = 0;
    UA_Server_addObjectNode(server, UA_NODEID_NUMERIC(GATEWAY_NS, id), parent,
                            UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), browseName(name),
                            UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), attr, nullptr, nullptr);
}

void addSubFolder(UA_Server *server, uint32_t id, const char *name, uint32_t parent)
{
    addFolder(server, id, name, UA_NODEID_NUMERIC(GATEWAY_NS, parent));
}

void addMethod(UA_Server *server, const char *name, UA_MethodCallback callback)
{
    UA_MethodAttributes attr = UA_MethodAttributes_default;
    attr.displayName = localized(name);
    attr.description = localized(name);
    attr.writeMask = 0;
    attr.userWriteMask = 0;
    attr.executable = true;
    attr.userExecutable = true;
    UA_Server_addMethodNode(server, UA_NODEID_STRING(GATEWAY_NS, const_cast<char *>(name)),
                            UA_NODEID_NUMERIC(GATEWAY_NS, FOLDER_ARBITER_CONTROLS),
                            UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT), browseName(name), attr,
                            callback, 0, nullptr, 0, nullptr, nullptr, nullptr);
}

// A variable node whose value comes from the callbacks, with the entry's
// address as handle. The node is added without a value and gets its data
// source once it exists, so that adding it reads nothing from the board; a
// node that could not be added (its id is taken) is skipped, and the node
// holding that id keeps its own data source.
void addDataNode(UA_Server *server, UA_NodeId id, const char *name, uint32_t folder,
                 uint8_t access_level, void *handle, UA_DataSource source)
{
    UA_VariableAttributes attr = UA_VariableAttributes_default;
    attr.displayName = localized(name);
    attr.description = localized(name);
    attr.writeMask = 0;
    attr.userWriteMask = 0;
    attr.accessLevel = access_level;
    attr.userAccessLevel = 0;
    // Any data type and any value rank: the callbacks decide what a value may be.
    attr.dataType = UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATATYPE);
    attr.valueRank = UA_VALUERANK_ANY;
    attr.arrayDimensionsSize = 0;
    attr.arrayDimensions = nullptr;
    attr.minimumSamplingInterval = 0.0;
    attr.historizing = false;
    UA_Variant_init(&attr.value);
    UA_StatusCode status = UA_Server_addVariableNode(
        server, id, UA_NODEID_NUMERIC(GATEWAY_NS, folder), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
        browseName(name), UA_NODEID_NULL, attr, handle, nullptr);
    if (status != UA_STATUSCODE_GOOD)
        return;
    if (UA_Server_setVariableNode_dataSource(server, id, source) != UA_STATUSCODE_GOOD)
        UA_Server_deleteNode(server, id, true);
}

void buildAddressSpace(UA_Server *server, FIP_CONTEXT *context, const DirectionCounts &c)
{
    addFolder(server, FOLDER_DEVICE, "FIP Device", UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER));
    addSubFolder(server, FOLDER_ARBITER, "Arbiter", FOLDER_DEVICE);
    addSubFolder(server, FOLDER_ARBITER_STATUS, "Status", FOLDER_ARBITER);
    addSubFolder(server, FOLDER_ARBITER_CONTROLS, "Controls", FOLDER_ARBITER);
    addSubFolder(server, FOLDER_MEDIUM, "Medium", FOLDER_DEVICE);
    addSubFolder(server, FOLDER_MEDIUM_STATUS, "Status", FOLDER_MEDIUM);
    addSubFolder(server, FOLDER_MEDIUM_CONTROLS, "Controls", FOLDER_MEDIUM);
    if (c.variables_in + c.variables_out > 0) {
        addSubFolder(server, FOLDER_VARIABLES, "Variables", FOLDER_DEVICE);
        if (c.variables_out > 0)
            addSubFolder(server, FOLDER_VARIABLES_OUT, "Ouput", FOLDER_VARIABLES);
        if (c.variables_in > 0)
            addSubFolder(server, FOLDER_VARIABLES_IN, "Input", FOLDER_VARIABLES);
    }
    if (c.messages_in + c.messages_out > 0) {
        addSubFolder(server, FOLDER_MESSAGES, "Messages", FOLDER_DEVICE);
        if (c.messages_out > 0)
            addSubFolder(server, FOLDER_MESSAGES_OUT, "Ouput", FOLDER_MESSAGES);
        if (c.messages_in > 0)
            addSubFolder(server, FOLDER_MESSAGES_IN, "Input", FOLDER_MESSAGES);
    }
    if (c.tags_in + c.tags_out > 0) {
        addSubFolder(server, FOLDER_TAGS, "Tags", FOLDER_DEVICE);
        if (c.tags_out > 0)
            addSubFolder(server, FOLDER_TAGS_OUT, "Ouput", FOLDER_TAGS);
        if (c.tags_in > 0)
            addSubFolder(server, FOLDER_TAGS_IN, "Input", FOLDER_TAGS);
    }

    addMethod(server, "Start BA", startBAMethod);
    addMethod(server, "Stop BA", stopBAMethod);
    addMethod(server, "Toggle BA", toggleBAMethod);

    char name[TEXT_SIZE];
    char id[TEXT_SIZE];
    if (context->variables_ctx != nullptr) {
        for (uint16_t i = 0; i < context->nb_variables_ctx; ++i) {
            FIP_VAR_CTX *entry = &context->variables_ctx[i];
            const FIP_USERVAR *conf = entry->conf;
            if (conf == nullptr || (conf->type != 0 && conf->type != 1))
                continue;
            unsigned identifier = conf->identifier;
            bool consumed = conf->type == 1;
            snprintf(name, sizeof(name), consumed ? "IN - ID(0x%04x)" : "OUT - ID(0x%04x)",
                     identifier);
            UA_DataSource source = {readVar, consumed ? nullptr : writeVar};
            addDataNode(server, UA_NODEID_NUMERIC(GATEWAY_NS, identifier), name,
                        consumed ? FOLDER_VARIABLES_IN : FOLDER_VARIABLES_OUT,
                        consumed ? UA_ACCESSLEVELMASK_READ
                                 : UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE,
                        entry, source);
        }
    }
    if (context->messages_ctx != nullptr) {
        for (uint16_t i = 0; i < context->nb_messages_ctx; ++i) {
            FIP_MSG_CTX *entry = &context->messages_ctx[i];
            const FIP_USERMSG *conf = entry->conf;
            if (conf == nullptr || (conf->type != 0 && conf->type != 1))
                continue;
            unsigned destination = conf->destination_identifier;
            unsigned source_id = conf->source_identifier;
            if (conf->type == 0) {
                snprintf(id, sizeof(id), "%04xhFrom%04xh", destination, source_id);
                snprintf(name, sizeof(name), "IN - ID(0x%04x) from ID(0x%04x)", destination,
                         source_id);
                addDataNode(server, UA_NODEID_STRING(GATEWAY_NS, id), name, FOLDER_MESSAGES_IN,
                            UA_ACCESSLEVELMASK_READ, entry, UA_DataSource{readMsg, nullptr});
            } else {
                snprintf(id, sizeof(id), "%04xhTo%04xh", source_id, destination);
                snprintf(name, sizeof(name), "OUT - ID(0x%04x) to ID(0x%04x)", source_id,
                         destination);
                addDataNode(server, UA_NODEID_STRING(GATEWAY_NS, id), name, FOLDER_MESSAGES_OUT,
                            UA_ACCESSLEVELMASK_WRITE, entry, UA_DataSource{readMsg, writeMsg});
            }
        }
    }
    if (context->tags_ctx != nullptr) {
        for (uint16_t i = 0; i < context->nb_tags_ctx; ++i) {
            FIP_TAG_CTX *entry = &context->tags_ctx[i];
            const FIP_USERTAG *conf = entry->conf;
            if (conf == nullptr || (conf->access_rights != 0 && conf->access_rights != 1))
                continue;
            // The name field holds at most 254 characters and its terminator.
            snprintf(name, sizeof(name), "%.*s", static_cast<int>(FIP_TEXT_SIZE - 1), conf->tag_name);
            bool input = conf->access_rights == 1;
            UA_DataSource source = {readTag, input ? nullptr : writeTag};
            addDataNode(server, UA_NODEID_NUMERIC(GATEWAY_NS, conf->tag_id), name,
                        input ? FOLDER_TAGS_IN : FOLDER_TAGS_OUT,
                        input ? UA_ACCESSLEVELMASK_READ
                              : UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE,
                        entry, source);
        }
    }
}

// ---------------------------------------------------------------------------
// Listening sockets
//
// The server binds its listening sockets (one per address family) with
// SO_REUSEADDR, so that a gateway started again right after a shutdown binds
// past the connections that the old server closed and the kernel still keeps
// (TIME_WAIT). The stack sets SO_REUSEPORT along with it, which would let the
// server join a port that another socket with SO_REUSEPORT listens on; so:
// - before the server starts, probe sockets with SO_REUSEADDR only take the
//   port on each family: binding one fails next to any listening socket, with
//   SO_REUSEPORT or without (another gateway's included), so the server never
//   joins a port that is already taken;
// - start-up then checks that the server listens on every family: the stack
//   reports a Good start-up as soon as one of its listening sockets is open.
// The first callback of each listen connection carries its listening port,
// and the connection's id is its socket.

// Nothing listens on the port's wildcard address of the family (IPv6 alone
// for AF_INET6), or the machine has no such family; *present tells whether
// it has. The probe binds and listens with SO_REUSEADDR only, as the server
// will, and is closed again.
bool portFree(int family, uint16_t port, bool *present)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *present = fd >= 0 || (errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT);
    if (fd < 0)
        return !*present;
    sockaddr_storage at;
    memset(&at, 0, sizeof(at));
    socklen_t length;
    if (family == AF_INET) {
        sockaddr_in *a = reinterpret_cast<sockaddr_in *>(&at);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(port);
        length = sizeof(*a);
    } else {
        sockaddr_in6 *a = reinterpret_cast<sockaddr_in6 *>(&at);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(port);
        length = sizeof(*a);
    }
    int on = 1;
    bool free = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
                (family != AF_INET6 ||
                 setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) == 0) &&
                bind(fd, reinterpret_cast<sockaddr *>(&at), length) == 0 &&
                listen(fd, 1) == 0;
    close(fd);
    return free;
}

struct ListenWatch {
    UA_StatusCode (*open)(UA_ConnectionManager *, const UA_KeyValueMap *, void *, void *,
                          UA_ConnectionManager_connectionCallback) = nullptr;
    void *application = nullptr;                                 // the server's own
    UA_ConnectionManager_connectionCallback callback = nullptr;  // the server's own
    bool ipv4 = false;
    bool ipv6 = false;
};

// One per process, like the gateway; reset by each start-up.
ListenWatch listenWatch;

void watchedCallback(UA_ConnectionManager *cm, uintptr_t connection, void *application,
                     void **connection_context, UA_ConnectionState state,
                     const UA_KeyValueMap *params, UA_ByteString msg)
{
    ListenWatch *watch = static_cast<ListenWatch *>(application);
    if (state == UA_CONNECTIONSTATE_ESTABLISHED && params != nullptr &&
        UA_KeyValueMap_getScalar(params, UA_QUALIFIEDNAME(0, const_cast<char *>("listen-port")),
                                 &UA_TYPES[UA_TYPES_UINT16]) != nullptr) {
        sockaddr_storage local;
        socklen_t length = sizeof(local);
        if (getsockname(static_cast<int>(connection), reinterpret_cast<sockaddr *>(&local),
                        &length) == 0) {
            watch->ipv4 = watch->ipv4 || local.ss_family == AF_INET;
            watch->ipv6 = watch->ipv6 || local.ss_family == AF_INET6;
        }
    }
    watch->callback(cm, connection, watch->application, connection_context, state, params, msg);
}

UA_StatusCode watchedOpen(UA_ConnectionManager *cm, const UA_KeyValueMap *params,
                          void *application, void *context,
                          UA_ConnectionManager_connectionCallback callback)
{
    const UA_Boolean *listen = static_cast<const UA_Boolean *>(UA_KeyValueMap_getScalar(
        params, UA_QUALIFIEDNAME(0, const_cast<char *>("listen")), &UA_TYPES[UA_TYPES_BOOLEAN]));
    bool same_server = listenWatch.callback == nullptr ||
                       (listenWatch.callback == callback && listenWatch.application == application);
    if (listen == nullptr || !*listen || !same_server)
        return listenWatch.open(cm, params, application, context, callback);
    listenWatch.application = application;
    listenWatch.callback = callback;
    return listenWatch.open(cm, params, &listenWatch, context, watchedCallback);
}

// Puts the watch on the configuration's TCP connection manager; false when
// the configuration has none.
bool watchListenSockets(UA_ServerConfig *config)
{
    listenWatch = ListenWatch{};
    if (config->eventLoop == nullptr)
        return false;
    const UA_String tcp = UA_STRING_STATIC("tcp");
    for (UA_EventSource *es = config->eventLoop->eventSources; es != nullptr; es = es->next) {
        if (es->eventSourceType != UA_EVENTSOURCETYPE_CONNECTIONMANAGER)
            continue;
        UA_ConnectionManager *cm = reinterpret_cast<UA_ConnectionManager *>(es);
        if (!UA_String_equal(&cm->protocol, &tcp))
            continue;
        listenWatch.open = cm->openConnection;
        cm->openConnection = watchedOpen;
        return true;
    }
    return false;
}

// The server took the port on every address family the probe found.
bool listensEverywhere(bool ipv4, bool ipv6)
{
    return (listenWatch.ipv4 || !ipv4) && (listenWatch.ipv6 || !ipv6);
}

// ---------------------------------------------------------------------------
// Server configuration

// Same bytes; a null text (length 0, no data) is the empty text, as some
// clients send a null password for an empty one.
bool sameText(const UA_String &a, const UA_String &b)
{
    if (a.length != b.length)
        return false;
    return a.length == 0 || memcmp(a.data, b.data, a.length) == 0;
}

// User name login: one of the configured user names with its password.
UA_StatusCode checkLogin(const UA_String *user_name, const UA_ByteString *password,
                         size_t count, const UA_UsernamePasswordLogin *list, void **, void *)
{
    for (size_t i = 0; i < count; ++i) {
        if (sameText(*user_name, list[i].username) && sameText(*password, list[i].password))
            return UA_STATUSCODE_GOOD;
    }
    return UA_STATUSCODE_BADUSERACCESSDENIED;
}

// The largest message a client may send to the gateway of this station (see
// WRITE_VALUE_BYTES).
uint32_t maxMessageSize(const FIP_CONTEXT *context)
{
    uint64_t bytes = REQUEST_HEADER_BYTES;
    if (context->variables_ctx != nullptr) {
        for (uint16_t i = 0; i < context->nb_variables_ctx; ++i) {
            const FIP_USERVAR *conf = context->variables_ctx[i].conf;
            if (conf != nullptr)
                bytes += WRITE_VALUE_BYTES + conf->length;
        }
    }
    if (context->messages_ctx != nullptr)
        bytes += static_cast<uint64_t>(context->nb_messages_ctx) * (WRITE_VALUE_BYTES + FIP_MSG_DATA_SIZE);
    if (context->tags_ctx != nullptr) {
        for (uint16_t i = 0; i < context->nb_tags_ctx; ++i) {
            const FIP_USERTAG *conf = context->tags_ctx[i].conf;
            if (conf != nullptr)
                bytes += WRITE_VALUE_BYTES + std::max<uint64_t>(
                    8, fip_tag_cache_width(conf->type_id, conf->start_bit, conf->stop_bit));
        }
    }
    return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(bytes, TCP_LEAST_MESSAGE_SIZE), UINT32_MAX));
}

// The standard configuration with one TCP layer on the port, security policy
// None, anonymous login and the configured user logins. On failure the
// configuration is cleaned.
UA_StatusCode buildConfig(UA_ServerConfig *config, uint16_t port, uint32_t max_message_size)
{
    memset(config, 0, sizeof(*config));
    config->logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
    UA_StatusCode status =
        UA_ServerConfig_setMinimalCustomBuffer(config, port, nullptr, TCP_BUFFER_SIZE, TCP_BUFFER_SIZE);
    if (status == UA_STATUSCODE_GOOD)
        status = UA_AccessControl_defaultWithLoginCallback(config, true, nullptr, nbLogins, logins,
                                                           checkLogin, nullptr);
    if (status != UA_STATUSCODE_GOOD) {
        UA_ServerConfig_clean(config);
        return status;
    }
    // With security policy None only, a password login travels unencrypted:
    // it is offered only when the application configured logins.
    config->allowNonePolicyPassword = nbLogins > 0;
    // Address reuse, so that a restart binds past the old server's closed
    // connections; see "Listening sockets" for what keeps it off a taken port.
    config->tcpReuseAddr = true;
    config->tcpMaxMsgSize = max_message_size;
    config->tcpMaxChunks = max_message_size / TCP_SMALLEST_CHUNK_BODY + 1;
    config->maxSecureChannels = MAX_SECURE_CHANNELS;
    config->maxSecurityTokenLifetime = MAX_SECURITY_TOKEN_LIFETIME_MS;
    config->maxSessions = MAX_SESSIONS;
    config->maxSessionTimeout = MAX_SESSION_TIMEOUT_MS;
    config->publishingIntervalLimits = UA_DurationRange{100.0, 3600000.0};
    config->lifeTimeCountLimits = UA_UInt32Range{3, 15000};
    config->keepAliveCountLimits = UA_UInt32Range{1, 100};
    config->maxNotificationsPerPublish = 1000;
    config->samplingIntervalLimits = UA_DurationRange{50.0, 86400000.0};
    config->queueSizeLimits = UA_UInt32Range{1, 100};
    return UA_STATUSCODE_GOOD;
}

void clearLogins(UA_UsernamePasswordLogin *list, size_t count)
{
    if (list == nullptr)
        return;
    for (size_t i = 0; i < count; ++i) {
        if (list[i].password.data != nullptr && list[i].password.length > 0) {
            // Wipe the password before its memory goes back to the allocator.
            volatile uint8_t *p = list[i].password.data;
            for (size_t k = 0; k < list[i].password.length; ++k)
                p[k] = 0;
        }
        UA_String_clear(&list[i].username);
        UA_String_clear(&list[i].password);
    }
    free(list);
}

}  // namespace

uint32_t tarnova::release_gateway(FIP_CONTEXT *context)
{
    if (context == nullptr || context->opcua_server == nullptr)
        return VTL_OK;
    context->opcua_running = 0;
    UA_Server *server = static_cast<UA_Server *>(context->opcua_server);
    UA_StatusCode status = UA_Server_run_shutdown(server);
    UA_Server_delete(server);
    context->opcua_server = nullptr;
    return status;
}

extern "C" {

uint32_t TN_OPCUA_SET_LOGINS(uint16_t count, const char *const *user_names,
                             const char *const *passwords)
{
    UA_UsernamePasswordLogin *list = nullptr;
    if (count > 0) {
        if (user_names == nullptr || passwords == nullptr)
            return VTL_ERR_TN_NULL_POINTER;
        for (uint16_t i = 0; i < count; ++i) {
            if (user_names[i] == nullptr || passwords[i] == nullptr || user_names[i][0] == '\0')
                return VTL_ERR_TN_NULL_POINTER;
        }
        list = static_cast<UA_UsernamePasswordLogin *>(calloc(count, sizeof(*list)));
        if (list == nullptr)
            return 12;
        for (uint16_t i = 0; i < count; ++i) {
            list[i].username = UA_String_fromChars(user_names[i]);
            list[i].password = UA_String_fromChars(passwords[i]);
            if ((list[i].username.data == nullptr && list[i].username.length == 0) ||
                (list[i].password.data == nullptr && passwords[i][0] != '\0')) {
                clearLogins(list, count);
                return 12;
            }
        }
    }
    clearLogins(logins, nbLogins);
    logins = list;
    nbLogins = count;
    return VTL_OK;
}

uint32_t TN_OPCUA_RUN_STARTUP(uint16_t port)
{
    FIP_CONTEXT *context = getTLSFipContext();
    if (context == nullptr)
        return VTL_ERR_FCA_NOMEM_CONTEXT;
    if (context->opcua_running != 0)
        return VTL_ERR_TN_SERVER_STARTED;
    if (context->opcua_server != nullptr)
        return VTL_ERR_FCA_OPCUA_ALLOCATED;

    // Another program (another gateway too) listens on the port.
    bool ipv4 = false;
    bool ipv6 = false;
    if (!portFree(AF_INET, port, &ipv4) || !portFree(AF_INET6, port, &ipv6))
        return VTL_ERR_TN_SERVER_STARTUP;
    DirectionCounts counts = countDirections(context);
    UA_ServerConfig config;
    if (buildConfig(&config, port, maxMessageSize(context)) != UA_STATUSCODE_GOOD)
        return VTL_ERR_TN_SERVER_STARTUP;
    if (!watchListenSockets(&config)) {
        UA_ServerConfig_clean(&config);
        return VTL_ERR_TN_SERVER_STARTUP;
    }
    // The server takes the configuration over, also when it fails.
    UA_Server *server = UA_Server_newWithConfig(&config);
    if (server == nullptr)
        return VTL_ERR_TN_SERVER_STARTUP;
    buildAddressSpace(server, context, counts);
    if (UA_Server_run_startup(server) != UA_STATUSCODE_GOOD) {
        UA_Server_delete(server);
        return VTL_ERR_TN_SERVER_STARTUP;
    }
    if (!listensEverywhere(ipv4, ipv6)) {
        // Another program took the port on one of the families since the
        // probe: the sockets the server did open are closed again.
        UA_Server_run_shutdown(server);
        UA_Server_delete(server);
        return VTL_ERR_TN_SERVER_STARTUP;
    }
    context->opcua_server = server;
    context->opcua_running = 1;
    return VTL_OK;
}

uint32_t TN_OPCUA_RUN_ITERATE(uint8_t wait, uint16_t *next)
{
    FIP_CONTEXT *context = getTLSFipContext();
    if (context == nullptr)
        return VTL_ERR_FCA_NOMEM_CONTEXT;
    if (context->opcua_running == 0)
        return VTL_OK;
    if (context->opcua_server == nullptr)
        return VTL_ERR_FCA_NOMEM_OPCUA;
    UA_UInt16 hint = UA_Server_run_iterate(static_cast<UA_Server *>(context->opcua_server), wait != 0);
    if (next != nullptr)
        *next = hint;
    return VTL_OK;
}

uint32_t TN_OPCUA_RUN_SHUTDOWN(void)
{
    FIP_CONTEXT *context = getTLSFipContext();
    if (context == nullptr)
        return VTL_ERR_FCA_NOMEM_CONTEXT;
    context->opcua_running = 0;
    if (context->opcua_server == nullptr)
        return VTL_ERR_FCA_NOMEM_OPCUA;
    return tarnova::release_gateway(context);
}


uint32_t TN_OPCUA_RUN(uint16_t port, volatile uint8_t *running)
{
    FIP_CONTEXT *context = getTLSFipContext();
    if (context == nullptr)
        return VTL_ERR_FCA_NOMEM_CONTEXT;
    if (running == nullptr)
        return VTL_ERR_TN_NULL_POINTER;
    uint32_t status = TN_OPCUA_RUN_STARTUP(port);
    if (status != VTL_OK)
        return status;
    uint16_t next = 0;
    while (*running != 0 && context->opcua_running != 0)
        TN_OPCUA_RUN_ITERATE(1, &next);
    return TN_OPCUA_RUN_SHUTDOWN();
}

}  // extern "C"
