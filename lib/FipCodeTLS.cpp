// Per-thread context block and its accessors.
#include <tarnova/tls.h>

#include "internal.h"

#include <tarnova/conf.h>
#include <tarnova/status.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// One thread-specific key for the process's life, created by the first
// initTLS and never deleted: a thread may be reading it at any time, and a
// read of a deleted key is undefined. Every successful initTLS starts a new
// generation, and each thread's block carries the generation it was stored in;
// a block of an older generation reads as no block, so a set-up still
// supersedes every other thread's block. The generation is kept beside the
// block in the thread's own storage, never inside it: a superseded block is
// not touched again (its thread may even have freed it).
pthread_key_t thread_key;
// The current generation: 0 until the first successful initTLS (thread_key
// holds no key yet), published after thread_key.
std::atomic<uint64_t> generation{0};
// The generation in which the calling thread stored its block.
thread_local uint64_t block_generation = 0;
// Whether thread_key was created (only read and written under init_lock).
bool key_created = false;
// 1 once initTLS has set up a context in the process, 0 after a failed set-up.
std::atomic<uint8_t> is_init{0};
// Serialises initTLS.
pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;

FIP_USERCONF *user_conf()
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    return block ? block->fipuser_conf : nullptr;
}

FIP_STATION *station()
{
    FIP_USERCONF *conf = user_conf();
    return conf ? conf->this_station : nullptr;
}

FIP_ARBITER *arbiter()
{
    FIP_USERCONF *conf = user_conf();
    return conf ? conf->arbiter : nullptr;
}

FIP_USERVAR *user_var(uint16_t index)
{
    FIP_USERCONF *conf = user_conf();
    if (!conf || !conf->variables || index >= conf->nb_variables)
        return nullptr;
    return &conf->variables[index];
}

FIP_USERMSG *user_msg(uint16_t index)
{
    FIP_USERCONF *conf = user_conf();
    if (!conf || !conf->messages || index >= conf->nb_messages)
        return nullptr;
    return &conf->messages[index];
}

FIP_USERTAG *user_tag(uint16_t index)
{
    FIP_USERCONF *conf = user_conf();
    if (!conf || !conf->tags || index >= conf->nb_tags)
        return nullptr;
    return &conf->tags[index];
}

FIP_CONTEXT *context()
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    return block ? block->fip_context : nullptr;
}

// The calling thread's layout record without creating it (for the clears: a
// record that is not there has nothing to free).
FIPCODE_CONF *code_conf_if_any()
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    return block ? block->fipcode_conf : nullptr;
}

FIP_BA_APPLICATION_PROG *ba_prog_if_any()
{
    FIPCODE_CONF *conf = code_conf_if_any();
    return conf ? conf->ba_application_prog : nullptr;
}

void free_ba_prog(FIP_BA_APPLICATION_PROG *prog)
{
    if (!prog)
        return;
    free(prog->mac1_program);
    free(prog->mac2_program);
    free(prog->mac1_antidup);
    free(prog->mac2_antidup);
    free(prog);
}

void free_code_conf(FIPCODE_CONF *conf)
{
    if (!conf)
        return;
    free(conf->network_conf);
    free(conf->frame_descriptor_table);
    free(conf->variable_descriptor_table);
    free(conf->messaging_segment_table);
    free(conf->messaging_fifo_reception);
    free(conf->messaging_fifo_emission);
    free(conf->ba_testp_antidup);
    free(conf->fifo_ba);
    free_ba_prog(conf->ba_application_prog);
    free(conf);
}

}  // namespace

// Also releases a context that create_fip_context could not finish: everything
// it allocates is zero-filled first, so every pointer not yet set is null.
void tarnova::free_context(FIP_CONTEXT *ctx)
{
    if (!ctx)
        return;
    // A gateway still running serves nodes whose data sources point into this
    // context: stop it first, so that neither its server nor its port is left behind.
    tarnova::release_gateway(ctx);
    if (ctx->variables_ctx) {
        for (uint16_t i = 0; i < ctx->nb_variables_ctx; ++i)
            free(ctx->variables_ctx[i].value);
        free(ctx->variables_ctx);
    }
    if (ctx->messages_ctx) {
        for (uint16_t i = 0; i < ctx->nb_messages_ctx; ++i) {
            FIP_MSG_CTX *msg = &ctx->messages_ctx[i];
            free(msg->data);
            if (msg->file_transfer) {
                // A transfer still running keeps its file open: close it so
                // that nothing opened outlives the context.
                if (msg->file_transfer->file)
                    fclose(msg->file_transfer->file);
                if (msg->file_transfer->left_behind)
                    close(msg->file_transfer->left_descriptor);
                free(msg->file_transfer->frame);
                free(msg->file_transfer);
            }
        }
        free(ctx->messages_ctx);
    }
    if (ctx->tags_ctx) {
        for (uint16_t i = 0; i < ctx->nb_tags_ctx; ++i)
            free(ctx->tags_ctx[i].value);
        free(ctx->tags_ctx);
    }
    free(ctx);
}

// ---------------------------------------------------------------------------
// Set-up and the block
// ---------------------------------------------------------------------------

FIPCODEACCESS_TLS *getTLSFipCodeAccess(void)
{
    uint64_t current = generation.load(std::memory_order_acquire);
    if (current == 0 || block_generation != current)
        return nullptr;
    return static_cast<FIPCODEACCESS_TLS *>(pthread_getspecific(thread_key));
}

void clearTLSFipCodeAccess(void)
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    if (!block)
        return;
    clearTLSFipDeviceConf();
    clearTLSFipUserConf();
    clearTLSFipCodeConf();
    clearTLSFipContext();
    free(block);
    pthread_setspecific(thread_key, nullptr);
    block_generation = 0;
}

uint32_t initTLS(void)
{
    pthread_mutex_lock(&init_lock);

    // Free the calling thread's previous block. This is done whenever a key
    // exists, also after a failed set-up, so that a block is never left behind
    // by its own thread. A block of an older generation is left alone.
    if (generation.load() != 0) {
        clearTLSFipCodeAccess();
        is_init = 0;
    }

    auto *block = static_cast<FIPCODEACCESS_TLS *>(calloc(1, sizeof(FIPCODEACCESS_TLS)));
    if (!block) {
        pthread_mutex_unlock(&init_lock);
        return ENOMEM;
    }

    int rc = 0;
    if (!key_created) {
        rc = pthread_key_create(&thread_key, nullptr);
        key_created = rc == 0;
    }
    if (rc == 0)
        rc = pthread_setspecific(thread_key, block);
    if (rc != 0) {
        free(block);
        pthread_mutex_unlock(&init_lock);
        return static_cast<uint32_t>(rc);
    }

    const uint64_t next = generation.load() + 1;
    block_generation = next;
    generation.store(next, std::memory_order_release);
    is_init = 1;
    pthread_mutex_unlock(&init_lock);
    return 0;
}

// ---------------------------------------------------------------------------
// Device record
// ---------------------------------------------------------------------------

FIP_DEVICECONF *getTLSFipDeviceConf(void)
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    if (!block)
        return nullptr;
    if (!block->fipdevice_conf) {
        auto *conf = static_cast<FIP_DEVICECONF *>(calloc(1, sizeof(FIP_DEVICECONF)));
        if (!conf)
            return nullptr;
        conf->device_handle = FIP_NO_DEVICE_HANDLE;
        block->fipdevice_conf = conf;
    }
    return block->fipdevice_conf;
}

uint32_t setTLSFipDeviceConf(FIP_DEVICECONF *conf)
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    if (!block)
        return VTL_ERR_FCA_THREAD_STORAGE;
    block->fipdevice_conf = conf;
    return 0;
}

uint32_t getTLSDeviceType(void)
{
    FIP_DEVICECONF *conf = getTLSFipDeviceConf();
    return conf ? conf->device_type : FIP_TLS_DEFAULT_DEVICE_TYPE;
}

uint32_t setTLSDeviceType(uint32_t type)
{
    FIP_DEVICECONF *conf = getTLSFipDeviceConf();
    if (!conf)
        return VTL_ERR_FCA_THREAD_STORAGE;
    conf->device_type = type;
    return 0;
}

uint8_t getTLSDeviceIndex(void)
{
    FIP_DEVICECONF *conf = getTLSFipDeviceConf();
    return conf ? conf->device_index : 0;
}

uint32_t setTLSDeviceIndex(uint16_t index)
{
    FIP_DEVICECONF *conf = getTLSFipDeviceConf();
    if (!conf)
        return VTL_ERR_FCA_THREAD_STORAGE;
    conf->device_index = static_cast<uint8_t>(index & 0xFFu);
    return 0;
}

uint8_t getTLSDeviceIsUsed(void)
{
    FIP_DEVICECONF *conf = getTLSFipDeviceConf();
    return conf ? conf->device_is_used : 0;
}

uint32_t setTLSDeviceIsUsed(uint8_t used)
{
    FIP_DEVICECONF *conf = getTLSFipDeviceConf();
    if (!conf)
        return VTL_ERR_FCA_THREAD_STORAGE;
    conf->device_is_used = used;
    return 0;
}

uint32_t getTLSDeviceHandle(void)
{
    FIP_DEVICECONF *conf = getTLSFipDeviceConf();
    return conf ? conf->device_handle : FIP_NO_DEVICE_HANDLE;
}

uint32_t setTLSDeviceHandle(uint32_t handle)
{
    FIP_DEVICECONF *conf = getTLSFipDeviceConf();
    if (!conf)
        return VTL_ERR_FCA_THREAD_STORAGE;
    conf->device_handle = handle;
    return 0;
}

void clearTLSFipDeviceConf(void)
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    if (!block || !block->fipdevice_conf)
        return;
    free(block->fipdevice_conf);
    block->fipdevice_conf = nullptr;
}

// ---------------------------------------------------------------------------
// User configuration
// ---------------------------------------------------------------------------

FIP_USERCONF *getTLSFipUserConf(void)
{
    return user_conf();
}

uint32_t setTLSFipUserConf(FIP_USERCONF *conf)
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    if (!block)
        return VTL_ERR_FCA_THREAD_STORAGE;
    block->fipuser_conf = conf;
    return 0;
}

// A getter and a setter of one field of a record found by `find`; the default
// is answered, and the setter refuses, when the record is missing.
#define TLS_FIELD(type, getter, setter, find, field, fallback) \
    type getter(void)                                          \
    {                                                          \
        auto *rec = find();                                    \
        return rec ? rec->field : (type)(fallback);            \
    }                                                          \
    uint32_t setter(type value)                                \
    {                                                          \
        auto *rec = find();                                    \
        if (!rec)                                              \
            return VTL_ERR_FCA_THREAD_STORAGE;                 \
        rec->field = value;                                    \
        return 0;                                              \
    }

TLS_FIELD(FIP_STATION *, getTLSThisStation, setTLSThisStation, user_conf, this_station, nullptr)
TLS_FIELD(uint8_t, getTLSSpeed, setTLSSpeed, user_conf, speed, 0)
TLS_FIELD(uint8_t, getTLSTSlot, setTLSTSlot, user_conf, t_slot, 0)
TLS_FIELD(uint8_t, getTLSSilence, setTLSSilence, user_conf, silence, 0)
TLS_FIELD(uint8_t, getTLSTurnAround, setTLSTurnAround, user_conf, turn_around, 0)
TLS_FIELD(uint8_t, getTLSFrameType, setTLSFrameType, user_conf, frame_type, 0)
TLS_FIELD(uint8_t, getTLSIsArbiter, setTLSIsArbiter, user_conf, is_arbiter, 0)
TLS_FIELD(FIP_ARBITER *, getTLSArbiter, setTLSArbiter, user_conf, arbiter, nullptr)
TLS_FIELD(uint16_t, getTLSNbVariables, setTLSNbVariables, user_conf, nb_variables, 0)
TLS_FIELD(FIP_USERVAR *, getTLSVariables, setTLSVariables, user_conf, variables, nullptr)
TLS_FIELD(uint16_t, getTLSNbMessages, setTLSNbMessages, user_conf, nb_messages, 0)
TLS_FIELD(FIP_USERMSG *, getTLSMessages, setTLSMessages, user_conf, messages, nullptr)
TLS_FIELD(FIP_USERTAG *, getTLSTags, setTLSTags, user_conf, tags, nullptr)
TLS_FIELD(uint8_t, getTLSBaMaxSubscriberNumber, setTLSBaMaxSubscriberNumber, arbiter, ba_max_subscriber_number, 0)
TLS_FIELD(uint8_t, getTLSBaPriority, setTLSBaPriority, arbiter, ba_priority, 0)
TLS_FIELD(uint8_t, getTLSBaMaxPriority, setTLSBaMaxPriority, arbiter, ba_max_priority, 0)
TLS_FIELD(uint8_t, getTLSBaOptimization, setTLSBaOptimization, arbiter, ba_optimization, 0)
TLS_FIELD(uint16_t, getTLSNbBa1Instructions, setTLSNbBa1Instructions, arbiter, nb_ba_1_instructions, 0)
TLS_FIELD(FIP_BA_INSTRUCTION *, getTLSBa1Instructions, setTLSBa1Instructions, arbiter, ba_1_instructions, nullptr)
TLS_FIELD(uint16_t, getTLSNbBa2Instructions, setTLSNbBa2Instructions, arbiter, nb_ba_2_instructions, 0)
TLS_FIELD(FIP_BA_INSTRUCTION *, getTLSBa2Instructions, setTLSBa2Instructions, arbiter, ba_2_instructions, nullptr)

uint16_t getTLSNbTags(void)
{
    FIP_USERCONF *conf = user_conf();
    return conf ? conf->nb_tags : 0;
}

uint32_t getTLSThisStationSubscriberNumber(void)
{
    FIP_STATION *st = station();
    return st ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(st->subscriber_number)))
              : 0xFFFFFFFFu;
}

uint32_t setTLSThisStationSubscriberNumber(uint8_t number)
{
    FIP_STATION *st = station();
    if (!st)
        return VTL_ERR_FCA_THREAD_STORAGE;
    st->subscriber_number = number;
    return 0;
}

char *getTLSThisStationSubscriberName(void)
{
    FIP_STATION *st = station();
    return st ? st->subscriber_name : nullptr;
}

void clearTLSThisStation(void)
{
    FIP_USERCONF *conf = user_conf();
    if (!conf || !conf->this_station)
        return;
    free(conf->this_station);
    conf->this_station = nullptr;
}

void clearTLSVariables(void)
{
    FIP_USERCONF *conf = user_conf();
    if (!conf || !conf->variables)
        return;
    free(conf->variables);
    conf->variables = nullptr;
}

void clearTLSMessages(void)
{
    FIP_USERCONF *conf = user_conf();
    if (!conf || !conf->messages)
        return;
    free(conf->messages);
    conf->messages = nullptr;
}

void clearTLSTags(void)
{
    FIP_USERCONF *conf = user_conf();
    if (!conf || !conf->tags)
        return;
    free(conf->tags);
    conf->tags = nullptr;
}

void clearTLSBa1Instructions(void)
{
    FIP_ARBITER *arb = arbiter();
    if (!arb || !arb->ba_1_instructions)
        return;
    free(arb->ba_1_instructions);
    arb->ba_1_instructions = nullptr;
}

void clearTLSBa2Instructions(void)
{
    FIP_ARBITER *arb = arbiter();
    if (!arb || !arb->ba_2_instructions)
        return;
    free(arb->ba_2_instructions);
    arb->ba_2_instructions = nullptr;
}

void clearTLSArbiter(void)
{
    FIP_USERCONF *conf = user_conf();
    if (!conf || !conf->arbiter)
        return;
    clearTLSBa1Instructions();
    clearTLSBa2Instructions();
    free(conf->arbiter);
    conf->arbiter = nullptr;
}

void clearTLSFipUserConf(void)
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    if (!block || !block->fipuser_conf)
        return;
    // The same freeing as for a configuration straight from a reader.
    free_fipuserconf(block->fipuser_conf);
    block->fipuser_conf = nullptr;
}

// ---------------------------------------------------------------------------
// Configuration elements
// ---------------------------------------------------------------------------

// A getter and a setter of one field of configuration element `index`.
#define TLS_ELEMENT(type, getter, setter, find, field)                 \
    type getter(uint16_t index)                                        \
    {                                                                  \
        auto *rec = find(index);                                       \
        return rec ? rec->field : (type)0;                             \
    }                                                                  \
    uint32_t setter(uint16_t index, type value)                        \
    {                                                                  \
        auto *rec = find(index);                                       \
        if (!rec)                                                      \
            return VTL_ERR_FCA_THREAD_STORAGE;                         \
        rec->field = value;                                            \
        return 0;                                                      \
    }

TLS_ELEMENT(uint16_t, getTLSUVarIdentifier, setTLSUVarIdentifier, user_var, identifier)
TLS_ELEMENT(uint16_t, getTLSUVarPdu, setTLSUVarPdu, user_var, pdu)
TLS_ELEMENT(uint16_t, getTLSUVarLength, setTLSUVarLength, user_var, length)
TLS_ELEMENT(uint8_t, getTLSUVarType, setTLSUVarType, user_var, type)
TLS_ELEMENT(uint8_t, getTLSUVarRefreshmentType, setTLSUVarRefreshmentType, user_var, refreshment_type)
TLS_ELEMENT(uint16_t, getTLSUVarRefreshmentPeriod, setTLSUVarRefreshmentPeriod, user_var, refreshment_period)
TLS_ELEMENT(uint8_t, getTLSUVarPromptitudeType, setTLSUVarPromptitudeType, user_var, promptitude_type)
TLS_ELEMENT(uint16_t, getTLSUVarPromptitudePeriod, setTLSUVarPromptitudePeriod, user_var, promptitude_period)
TLS_ELEMENT(uint8_t, getTLSUVarMessagesService, setTLSUVarMessagesService, user_var, messages_service)
TLS_ELEMENT(uint8_t, getTLSUMsgType, setTLSUMsgType, user_msg, type)
TLS_ELEMENT(uint8_t, getTLSUMsgChannel, setTLSUMsgChannel, user_msg, channel)
TLS_ELEMENT(uint8_t, getTLSUMsgAcknowledgment, setTLSUMsgAcknowledgment, user_msg, acknowledgment)
TLS_ELEMENT(uint16_t, getTLSUMsgDestinationIdentifier, setTLSUMsgDestinationIdentifier, user_msg, destination_identifier)
TLS_ELEMENT(uint8_t, getTLSUMsgDestinationSegment, setTLSUMsgDestinationSegment, user_msg, destination_segment)
TLS_ELEMENT(uint16_t, getTLSUMsgSourceIdentifier, setTLSUMsgSourceIdentifier, user_msg, source_identifier)
TLS_ELEMENT(uint8_t, getTLSUMsgSourceSegment, setTLSUMsgSourceSegment, user_msg, source_segment)

uint32_t getTLSUVarMsgChannel(uint16_t index)
{
    FIP_USERVAR *var = user_var(index);
    return var ? static_cast<uint32_t>(static_cast<int32_t>(var->msg_channel)) : 0xFFFFFFFFu;
}

uint32_t setTLSUVarMsgChannel(uint16_t index, int16_t value)
{
    FIP_USERVAR *var = user_var(index);
    if (!var)
        return VTL_ERR_FCA_THREAD_STORAGE;
    var->msg_channel = value;
    return 0;
}

// A getter of one field of tag `index`.
#define TLS_TAG_GETTER(type, getter, field)         \
    type getter(uint16_t index)                     \
    {                                               \
        FIP_USERTAG *tag = user_tag(index);         \
        return tag ? tag->field : (type)0;          \
    }

TLS_TAG_GETTER(char *, getTLSUTagName, tag_name)
TLS_TAG_GETTER(uint16_t, getTLSUTagId, tag_id)
TLS_TAG_GETTER(char *, getTLSUTagTypeName, type_name)
TLS_TAG_GETTER(uint16_t, getTLSUTagTypeId, type_id)
TLS_TAG_GETTER(uint8_t, getTLSUTagAccessRights, access_rights)
TLS_TAG_GETTER(char *, getTLSUTagDescription, description)
TLS_TAG_GETTER(uint16_t, getTLSUTagIdentifier, identifier)
TLS_TAG_GETTER(uint16_t, getTLSUTagStartBit, start_bit)
TLS_TAG_GETTER(uint16_t, getTLSUTagStopBit, stop_bit)

uint32_t getTLSUTagEndianness(uint16_t index)
{
    FIP_USERTAG *tag = user_tag(index);
    return tag ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(tag->endianness)))
               : 0xFFFFFFFFu;
}

// ---------------------------------------------------------------------------
// Controller memory layout
// ---------------------------------------------------------------------------

FIPCODE_CONF *getTLSFipCodeConf(void)
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    if (!block)
        return nullptr;
    if (!block->fipcode_conf)
        block->fipcode_conf = static_cast<FIPCODE_CONF *>(calloc(1, sizeof(FIPCODE_CONF)));
    return block->fipcode_conf;
}

uint32_t setTLSFipCodeConf(FIPCODE_CONF *conf)
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    if (!block)
        return VTL_ERR_FCA_THREAD_STORAGE;
    block->fipcode_conf = conf;
    return 0;
}

TLS_FIELD(uint16_t *, getTLSNetworkConf, setTLSNetworkConf, getTLSFipCodeConf, network_conf, nullptr)
TLS_FIELD(uint16_t *, getTLSFrameDescriptorTable, setTLSFrameDescriptorTable, getTLSFipCodeConf, frame_descriptor_table, nullptr)
TLS_FIELD(uint16_t *, getTLSVariableDescriptorTable, setTLSVariableDescriptorTable, getTLSFipCodeConf, variable_descriptor_table, nullptr)
TLS_FIELD(uint16_t *, getTLSMessagingSegmentTable, setTLSMessagingSegmentTable, getTLSFipCodeConf, messaging_segment_table, nullptr)
TLS_FIELD(uint16_t *, getTLSMessagingFifoReception, setTLSMessagingFifoReception, getTLSFipCodeConf, messaging_fifo_reception, nullptr)
TLS_FIELD(uint16_t *, getTLSMessagingFifoEmission, setTLSMessagingFifoEmission, getTLSFipCodeConf, messaging_fifo_emission, nullptr)
TLS_FIELD(uint16_t *, getTLSBaTestpAntidup, setTLSBaTestpAntidup, getTLSFipCodeConf, ba_testp_antidup, nullptr)
TLS_FIELD(uint16_t *, getTLSFifoBa, setTLSFifoBa, getTLSFipCodeConf, fifo_ba, nullptr)
TLS_FIELD(FIP_BA_APPLICATION_PROG *, getTLSBaApplicationProg, setTLSBaApplicationProg, getTLSFipCodeConf, ba_application_prog, nullptr)

// A clear function of one table of a record found by `find`.
#define TLS_CLEAR(clear, find, field) \
    void clear(void)                  \
    {                                 \
        auto *rec = find();           \
        if (!rec || !rec->field)      \
            return;                   \
        free(rec->field);             \
        rec->field = nullptr;         \
    }

TLS_CLEAR(clearTLSNetworkConf, code_conf_if_any, network_conf)
TLS_CLEAR(clearTLSFrameDescriptorTable, code_conf_if_any, frame_descriptor_table)
TLS_CLEAR(clearTLSVariableDescriptorTable, code_conf_if_any, variable_descriptor_table)
TLS_CLEAR(clearTLSMessagingSegmentTable, code_conf_if_any, messaging_segment_table)
TLS_CLEAR(clearTLSMessagingFifoReception, code_conf_if_any, messaging_fifo_reception)
TLS_CLEAR(clearTLSMessagingFifoEmission, code_conf_if_any, messaging_fifo_emission)
TLS_CLEAR(clearTLSBaTestpAntidup, code_conf_if_any, ba_testp_antidup)
TLS_CLEAR(clearTLSFifoBa, code_conf_if_any, fifo_ba)
TLS_CLEAR(clearTLSBaMac1Program, ba_prog_if_any, mac1_program)
TLS_CLEAR(clearTLSBaMac2Program, ba_prog_if_any, mac2_program)
TLS_CLEAR(clearTLSBaMac1Antidup, ba_prog_if_any, mac1_antidup)
TLS_CLEAR(clearTLSBaMac2Antidup, ba_prog_if_any, mac2_antidup)

void clearTLSBaApplicationProg(void)
{
    FIPCODE_CONF *conf = code_conf_if_any();
    if (!conf || !conf->ba_application_prog)
        return;
    free_ba_prog(conf->ba_application_prog);
    conf->ba_application_prog = nullptr;
}

void clearTLSFipCodeConf(void)
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    if (!block || !block->fipcode_conf)
        return;
    free_code_conf(block->fipcode_conf);
    block->fipcode_conf = nullptr;
}

// ---------------------------------------------------------------------------
// Run-time context
// ---------------------------------------------------------------------------

FIP_CONTEXT *getTLSFipContext(void)
{
    return context();
}

uint32_t setTLSFipContext(FIP_CONTEXT *ctx)
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    if (!block)
        return VTL_ERR_FCA_THREAD_STORAGE;
    block->fip_context = ctx;
    return 0;
}

// A getter of one field of the run-time context.
#define TLS_CONTEXT_GETTER(type, getter, field) \
    type getter(void)                           \
    {                                           \
        FIP_CONTEXT *ctx = context();           \
        return ctx ? ctx->field : (type)0;      \
    }

TLS_CONTEXT_GETTER(uint16_t, getTLSNbVariablesCtx, nb_variables_ctx)
TLS_CONTEXT_GETTER(FIP_VAR_CTX *, getTLSVariablesCtx, variables_ctx)
TLS_CONTEXT_GETTER(uint16_t, getTLSNbMessagesCtx, nb_messages_ctx)
TLS_CONTEXT_GETTER(FIP_MSG_CTX *, getTLSMessagesCtx, messages_ctx)
TLS_CONTEXT_GETTER(uint16_t, getTLSNbTagsCtx, nb_tags_ctx)
TLS_CONTEXT_GETTER(FIP_TAG_CTX *, getTLSTagsCtx, tags_ctx)

void clearTLSFipContext(void)
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    if (!block || !block->fip_context)
        return;
    tarnova::free_context(block->fip_context);
    block->fip_context = nullptr;
}

// ---- printouts ----
//
// The thread's records, field by field, on standard output. Everything is read
// through the accessors above. A text literal without a line end is written
// with puts (which ends the line); formats carry their own line ends.

#include <tarnova/dump.h>

namespace {

const char kStarLine[] = "/*****************************************************************************/";
const char kUnallocated[] = "        - unallocated ";

void print_box(const char *title)
{
    puts(kStarLine);
    puts(title);
    puts(kStarLine);
}

// A zero-terminated text of a record, bounded by its field's size; "" for none.
int text_len(const char *s, size_t size)
{
    size_t n = 0;
    if (s)
        while (n < size && s[n] != '\0')
            ++n;
    return static_cast<int>(n);
}

void print_text_line(const char *format_head, const char *s, size_t size)
{
    printf(format_head, text_len(s, size), s ? s : "");
}

void print_instructions(const FIP_BA_INSTRUCTION *list, uint16_t count)
{
    if (!list)
        return;
    for (uint16_t i = 0; i < count; ++i)
        print_text_line("            - %.*s \n", list[i], FIP_BA_INSTRUCTION_SIZE);
}

// Names of the network configuration words that are printed, by word number.
const char *const kNetworkWordNames[] = {
    "FIP_Base_0", "FIP_Base_1", "FIP_First_Var_Time", "FIP_Last_Var_Time", "FIP_Timer_Cnt",
    "FIP_Page_Lib_User", "FIP_Page_Lib_Rec", "FIP_Page_Lib_Emi", "FIP_TSlot_Value", "FIP_Extend_Par",
    "FIP_Type_Station", "FIP_EOC_Signal", "FIP_Mode_Fonct", "FIP_Redundancy", "FIP_Net_Cnt",
    nullptr,
    "MSG_Adr_FIFO_Rec", "MSG_Buffer_PF", "MSG_Buffer_Pf", "MSG_Repeat",
    "MSG_Adr_FIFO_Emi_0", "MSG_Adr_FIFO_Emi_1", "MSG_Adr_FIFO_Emi_2", "MSG_Adr_FIFO_Emi_3",
    "MSG_Adr_FIFO_Emi_4", "MSG_Adr_FIFO_Emi_5", "MSG_Adr_FIFO_Emi_6", "MSG_Adr_FIFO_Emi_7",
    "MSG_Adr_FIFO_Emi_8",
    nullptr, nullptr, nullptr,
    "BA_Base_B", "BA_Adr_FIFO_AMTRQ", "BA_Adr_FIFO_UATRQ", "BA_Adr_FIFO_NATRQ", "BA_Subscriber_Number",
    "BA_Max_Subscriber_Number", "BA_Priority", "BA_Start_Time", "BA_Election_Time", "BA_MAC_Time",
    "BA_ADR", "BA_ADR_MAX",
};
static_assert(sizeof kNetworkWordNames / sizeof kNetworkWordNames[0] == 44, "words 0 to 43");

// Words per frame or variable descriptor entry.
constexpr uint32_t kDescriptorWords = 16;

void print_code_conf_tables(FIPCODE_CONF *code)
{
    puts("    - network_conf               : ");
    if (uint16_t *net = getTLSNetworkConf()) {
        for (unsigned w = 0; w < sizeof kNetworkWordNames / sizeof kNetworkWordNames[0]; ++w)
            if (kNetworkWordNames[w])
                printf("        - %-22s : 0x%04x \n", kNetworkWordNames[w], net[w]);
    } else {
        puts(kUnallocated);
    }

    puts("    - frame_descritor_table      : ");
    if (uint16_t *fdt = getTLSFrameDescriptorTable()) {
        // Never past the table that was allocated.
        uint32_t entries = code->max_id_number;
        if (entries > code->fdt_size / kDescriptorWords)
            entries = code->fdt_size / kDescriptorWords;
        for (uint32_t i = 0; i < entries; ++i) {
            const uint16_t *e = fdt + i * kDescriptorWords;
            printf("        - frame_descriptor number %d \n", static_cast<int>(i));
            printf("            - Identifier         : 0x%04x \n", e[0]);
            printf("            - Type_Descriptor    : 0x%04x \n", e[1]);
            printf("            - Var_Desc_Ptr       : 0x%04x \n", e[2]);
            printf("            - Production_Period  : 0x%04x \n", e[6]);
            printf("            - Msg_Channel        : 0x%04x \n", e[8]);
            printf("            - User_Field         : 0x%04x \n", e[15]);
        }
    } else {
        puts(kUnallocated);
    }

    puts("    - variable_descriptor_table  : ");
    if (uint16_t *vdt = getTLSVariableDescriptorTable()) {
        uint32_t entries = code->var_number > 0 ? static_cast<uint32_t>(code->var_number) : 0;
        if (entries > code->vdt_size / kDescriptorWords)
            entries = code->vdt_size / kDescriptorWords;
        static const struct { unsigned word; const char *format; } kLines[] = {
            {0, "            - Type_Descriptor    : 0x%04x \n"},
            {1, "            - Access_Key         : 0x%04x \n"},
            {3, "            - Value_Ptr          : 0x%04x \n"},
            {4, "            - Value_User         : 0x%04x \n"},
            {5, "            - Var_Type           : 0x%04x \n"},
            {6, "            - Value_9002         : 0x%04x \n"},
            {7, "            - Var_Status         : 0x%04x \n"},
            {8, "            - Config_Evt         : 0x%04x \n"},
            {9, "            - Pdu_Type_Length    : 0x%04x \n"},
            {10, "            - Consumption_Period : 0x%04x \n"},
            {11, "            - Consumption_Delay  : 0x%04x \n"},
            {15, "            - Identifier         : 0x%04x \n"},
        };
        for (uint32_t i = 0; i < entries; ++i) {
            const uint16_t *e = vdt + i * kDescriptorWords;
            printf("        - variable_descriptor number %d \n", static_cast<int>(i));
            for (const auto &line : kLines)
                printf(line.format, e[line.word]);
        }
    } else {
        puts(kUnallocated);
    }

    puts("    - messaging_segment_table    : ");
    if (uint16_t *seg = getTLSMessagingSegmentTable()) {
        for (int s = 0; s < static_cast<int>(FIP_MSG_SEGMENT_TABLE_WORDS); ++s)
            printf("        - Segment n %03d          : 0x%04x \n", s, seg[s]);
    } else {
        puts(kUnallocated);
    }

    puts("    - messaging_fifo_reception   : ");
    if (uint16_t *rec = getTLSMessagingFifoReception()) {
        for (int b = 0; b < 30; ++b) {
            const uint16_t *blk = rec + 4 * b;
            printf("        - Block n %02d          : \n", b);
            printf("            - Indicator_FIFO  : 0x%04x \n", blk[0]);
            printf("            - Address_Data_PF : 0x%04x \n", blk[1]);
            printf("            - Address_Data_Pf : 0x%04x \n", blk[2]);
            printf("            - Address_Next    : 0x%04x \n", blk[3]);
        }
    } else {
        puts(kUnallocated);
    }

    if (uint16_t *emi = getTLSMessagingFifoEmission()) {
        for (int f = 0; f < static_cast<int>(FIP_MSG_EMISSION_CHANNELS); ++f) {
            if (code->fifo_emission_required[f] == 0)
                continue;
            printf("    - messaging_fifo_emission n %d: \n", f);
            const uint16_t *fifo = emi + FIP_MSG_FIFO_WORDS * f;
            for (int b = 0; b < 24; ++b) {
                const uint16_t *blk = fifo + 5 * b;
                printf("        - Block n %02d          : \n", b);
                printf("            - Indicator_FIFO  : 0x%04x \n", blk[0]);
                printf("            - Address_Data_PF : 0x%04x \n", blk[1]);
                printf("            - Address_Data_Pf : 0x%04x \n", blk[2]);
                printf("            - Desc_FIFO       : 0x%04x \n", blk[3]);
                printf("            - Address_Next    : 0x%04x \n", blk[4]);
            }
        }
    } else {
        puts(kUnallocated);
    }

    puts("    - ba_testp_antidup           : ");
    if (uint16_t *anti = getTLSBaTestpAntidup()) {
        for (int e = 0; e < 256; ++e)
            printf("        - Element n %03d          : Identifier 0x%04x - Reserved_Word 0x%04x \n", e,
                   anti[2 * e], anti[2 * e + 1]);
    } else {
        puts(kUnallocated);
    }

    puts("    - fifo_ba                    : ");
    if (uint16_t *ba = getTLSFifoBa()) {
        for (int f = 0; f < static_cast<int>(FIP_BA_FIFOS); ++f) {
            printf("        - fifo n %d               : \n", f);
            const uint16_t *fifo = ba + FIP_MSG_FIFO_WORDS * f;
            for (int b = 0; b < 60; ++b)
                printf("            - Block n %02d         : Address_Next 0x%04x - Reserved_Word 0x%04x \n", b,
                       fifo[2 * b + 1], fifo[2 * b]);
        }
    } else {
        printf("        - unallocated \n ");
    }
}

void print_code_conf_summary(const FIPCODE_CONF *code)
{
    printf("    - id_number                  : 0x%04x \n", static_cast<int>(code->id_number));
    printf("    - var_number                 : 0x%04x \n", static_cast<int>(code->var_number));
    printf("    - max_id_number              : 0x%04x \n", code->max_id_number);
    printf("    - max_fdt_length             : 0x%04x \n", code->max_fdt_length);
    printf("    - id_nbr_par                 : 0x%04x \n", code->id_nbr_par);
    printf("    - vdt_size                   : 0x%04x \n", code->vdt_size);
    printf("    - vdt_size_page_mult         : 0x%04x \n", code->vdt_size_page_mult);
    printf("    - fdt_size                   : 0x%04x \n", code->fdt_size);
    for (int f = 0; f < static_cast<int>(FIP_MSG_EMISSION_CHANNELS); ++f)
        printf("    - fifo_emission_required[%d]  : %d \n", f, code->fifo_emission_required[f]);
    printf("    - fip_config_id_addr         : 0x%lx \n", code->fip_config_id_addr);
    printf("    - fip_config_var_addr        : 0x%lx \n", code->fip_config_var_addr);
    printf("    - fip_config_ba_addr         : 0x%lx \n", code->fip_config_ba_addr);
    printf("    - fip_prog_ba_addr           : 0x%lx \n", code->fip_prog_ba_addr);
    printf("    - fip_prog_ba1_addr          : 0x%lx \n", code->fip_prog_ba1_addr);
    printf("    - fip_prog_ba2_addr          : 0x%lx \n", code->fip_prog_ba2_addr);
    printf("    - fip_data_user_addr         : 0x%lx \n", code->fip_data_user_addr);
    printf("    - msg_buffer_addr            : 0x%lx \n", code->msg_buffer_addr);
    printf("    - var_data_addr              : 0x%lx \n", code->var_data_addr);
    printf("    - receive_msg_data_addr      : 0x%lx \n", code->receive_msg_data_addr);
    printf("    - send_msg_data_addr         : 0x%lx \n", code->send_msg_data_addr);
    printf("    - fip_end_config_addr        : 0x%lx \n", code->fip_end_config_addr);
}

}  // namespace

extern "C" {

void dbgPrintTLSFipDeviceConf(void)
{
    print_box("/*                   FIPCODEACCESS_TLS - FIP_DEVICECONF                      */");
    if (!getTLSFipDeviceConf()) {
        puts("    - fipdevice_conf               : ");
        puts(kUnallocated);
        return;
    }
    printf("    - device_type    : %d \n", static_cast<int>(getTLSDeviceType()));
    printf("    - device_index   : %d \n", getTLSDeviceIndex());
    printf("    - device_is_used : %d \n", getTLSDeviceIsUsed());
    printf("    - device_handle  : %x \n", getTLSDeviceHandle());
}

void dbgPrintTLSFipUserConf(void)
{
    print_box("/*                   FIPCODEACCESS_TLS - FIP_USERCONF                        */");
    if (!getTLSFipUserConf()) {
        puts("    - fipuser_conf               : ");
        puts(kUnallocated);
        return;
    }
    puts("    - this_station               : ");
    printf("        - subscriber_number      : %d \n", static_cast<int>(getTLSThisStationSubscriberNumber()));
    print_text_line("        - subscriber_name        : %.*s \n", getTLSThisStationSubscriberName(), FIP_TEXT_SIZE);
    printf("    - speed                      : %d \n", getTLSSpeed());
    printf("    - t_slot                     : %d \n", getTLSTSlot());
    printf("    - silence                    : %d \n", getTLSSilence());
    printf("    - turn_around                : %d \n", getTLSTurnAround());
    printf("    - frame_type                 : %d \n", getTLSFrameType());
    printf("    - is_arbiter                 : %d \n", getTLSIsArbiter());
    puts("    - arbiter                    : ");
    printf("        - ba_max_subscriber_number : %d \n", getTLSBaMaxSubscriberNumber());
    printf("        - ba_priority            : %d \n", getTLSBaPriority());
    printf("        - ba_max_priority        : %d \n", getTLSBaMaxPriority());
    printf("        - ba_optimization        : %d \n", getTLSBaOptimization());
    printf("        - nb_ba_1_instructions   : %d \n", getTLSNbBa1Instructions());
    puts("        - ba_1_instructions      : ");
    print_instructions(getTLSBa1Instructions(), getTLSNbBa1Instructions());
    printf("        - nb_ba_2_instructions   : %d \n", getTLSNbBa2Instructions());
    puts("        - ba_2_instructions      : ");
    print_instructions(getTLSBa2Instructions(), getTLSNbBa2Instructions());

    uint16_t nb = getTLSNbVariables();
    printf("    - nb_variables               : %d \n", nb);
    puts("    - variables                  : ");
    if (getTLSVariables()) {
        for (uint16_t i = 0; i < nb; ++i) {
            printf("        - number %d \n", i);
            printf("            - identifier         : 0x%04x \n", getTLSUVarIdentifier(i));
            printf("            - pdu                : 0x%04x \n", getTLSUVarPdu(i));
            printf("            - length             : %d \n", getTLSUVarLength(i));
            printf("            - type               : %d \n", getTLSUVarType(i));
            printf("            - refreshment_type   : %d \n", getTLSUVarRefreshmentType(i));
            printf("            - refreshment_period : 0x%04x \n", getTLSUVarRefreshmentPeriod(i));
            printf("            - promptitude_type   : %d \n", getTLSUVarPromptitudeType(i));
            printf("            - promptitude_period : 0x%04x \n", getTLSUVarPromptitudePeriod(i));
            printf("            - msg_channel        : %d \n", static_cast<int>(getTLSUVarMsgChannel(i)));
            printf("            - messages_service   : 0x%02x \n", getTLSUVarMessagesService(i));
        }
    }

    nb = getTLSNbMessages();
    printf("    - nb_messages                : %d \n", nb);
    puts("    - messages                   : ");
    if (getTLSMessages()) {
        for (uint16_t i = 0; i < nb; ++i) {
            printf("        - number %d \n", i);
            printf("            - type               : %d \n", getTLSUMsgType(i));
            printf("            - channel            : %d \n", getTLSUMsgChannel(i));
            printf("            - acknowledgment     : %d \n", getTLSUMsgAcknowledgment(i));
            printf("            - destination_identifier: 0x%04x  \n", getTLSUMsgDestinationIdentifier(i));
            printf("            - destination_segment: 0x%02x  \n", getTLSUMsgDestinationSegment(i));
            printf("            - source_identifier  : 0x%04x  \n", getTLSUMsgSourceIdentifier(i));
            printf("            - source_segment     : 0x%02x  \n", getTLSUMsgSourceSegment(i));
        }
    }

    nb = getTLSNbTags();
    printf("    - nb_tags                    : %d \n", nb);
    puts("    - tags                       : ");
    if (getTLSTags()) {
        for (uint16_t i = 0; i < nb; ++i) {
            printf("        - number %d \n", i);
            print_text_line("            - tag_name      : %.*s \n", getTLSUTagName(i), FIP_TEXT_SIZE);
            printf("            - tag_id        : %d \n", getTLSUTagId(i));
            print_text_line("            - type_name     : %.*s \n", getTLSUTagTypeName(i), FIP_TEXT_SIZE);
            printf("            - type_id       : %d \n", getTLSUTagTypeId(i));
            printf("            - access_rights : %d \n", getTLSUTagAccessRights(i));
            print_text_line("            - description   : %.*s \n", getTLSUTagDescription(i), FIP_TEXT_SIZE);
            printf("            - identifier    : 0x%04x \n", getTLSUTagIdentifier(i));
            printf("            - start_bit     : %d \n", getTLSUTagStartBit(i));
            printf("            - stop_bit      : %d \n", getTLSUTagStopBit(i));
            printf("            - endianness    : %d \n", static_cast<int>(getTLSUTagEndianness(i)));
        }
    }
}

void dbgPrintTLSFipCodeConf(void)
{
    print_box("/*                   FIPCODEACCESS_TLS - FIPCODE_CONF                        */");
    FIPCODE_CONF *code = getTLSFipCodeConf();
    if (!code) {
        puts("    - fipcode_conf               : ");
        puts(kUnallocated);
        return;
    }
    print_code_conf_tables(code);
    print_code_conf_summary(code);
}

void dbgPrintTLSFipCodeAccess(void)
{
    print_box("/*                          FIPCODEACCESS_TLS                                */");
    if (!getTLSFipCodeAccess()) {
        puts("    - fipcodeaccess_tls               : ");
        puts(kUnallocated);
        return;
    }
    dbgPrintTLSFipDeviceConf();
    dbgPrintTLSFipUserConf();
    dbgPrintTLSFipCodeConf();
}

}  // extern "C"
