// Run-time context of a loaded configuration, and the lookups of configuration
// records and context entries by their keys.
#include <tarnova/fipcontext.h>

#include <tarnova/status.h>
#include <tarnova/tls.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

namespace {

// A zero-filled buffer of n bytes; a buffer of 0 bytes is still a distinct,
// freeable allocation.
uint8_t *zeroed(size_t n)
{
    // calloc may answer a request for zero bytes with null, which the builders would take for a
    // failed allocation; asking for one byte keeps null meaning failure only.
    return static_cast<uint8_t *>(calloc(n ? n : 1, 1));
}

// The emission frame of a file transfer message: acknowledged emission, the
// message's addresses most significant byte first, length and data zero.
FIP_MSG_FRAME *emission_frame(const FIP_USERMSG *msg)
{
    // The zero fill supplies every byte that is not assigned below, including bytes 2 and 3, so
    // only the control and address bytes need writing.
    uint8_t *frame = zeroed(sizeof(FIP_MSG_FRAME));
    if (!frame)
        return nullptr;
    frame[0] = 0x00;
    frame[1] = FIP_MSG_CONTROL_ACK;
    // Shifting instead of copying the integer keeps the byte order independent of the host:
    // destination 0x1234 gives 0x12 in byte 4 and 0x34 in byte 5.
    frame[4] = static_cast<uint8_t>(msg->destination_identifier >> 8);
    frame[5] = static_cast<uint8_t>(msg->destination_identifier);
    frame[6] = msg->destination_segment;
    frame[7] = static_cast<uint8_t>(msg->source_identifier >> 8);
    frame[8] = static_cast<uint8_t>(msg->source_identifier);
    frame[9] = msg->source_segment;
    return reinterpret_cast<FIP_MSG_FRAME *>(frame);
}

// Expects a zero-filled ctx. A false return may leave the array partly filled, with the remaining
// entries still null, and create_fip_context then releases whatever was built.
bool build_variables(FIP_CONTEXT *ctx, FIP_USERCONF *conf)
{
    ctx->nb_variables_ctx = conf->nb_variables;
    if (conf->nb_variables == 0)
        return true;
    // A count without an array is refused as inconsistent input. ctx then holds a non-zero count
    // beside a null array, and that state is what free_context receives.
    if (!conf->variables)
        return false;
    ctx->variables_ctx = static_cast<FIP_VAR_CTX *>(calloc(conf->nb_variables, sizeof(FIP_VAR_CTX)));
    if (!ctx->variables_ctx)
        return false;
    for (uint16_t i = 0; i < conf->nb_variables; ++i) {
        FIP_VAR_CTX *entry = &ctx->variables_ctx[i];
        // The entry borrows the record instead of copying it, so conf and its array must stay in
        // place for as long as the context is used.
        entry->conf = &conf->variables[i];
        entry->value = zeroed(conf->variables[i].length);
        if (!entry->value)
            return false;
    }
    return true;
}

// Gives every message a data buffer of the same fixed size, and adds a transfer record only where
// the type asks for one. Failure leaves a partial ctx, as in build_variables.
bool build_messages(FIP_CONTEXT *ctx, FIP_USERCONF *conf)
{
    ctx->nb_messages_ctx = conf->nb_messages;
    if (conf->nb_messages == 0)
        return true;
    if (!conf->messages)
        return false;
    ctx->messages_ctx = static_cast<FIP_MSG_CTX *>(calloc(conf->nb_messages, sizeof(FIP_MSG_CTX)));
    if (!ctx->messages_ctx)
        return false;
    for (uint16_t i = 0; i < conf->nb_messages; ++i) {
        FIP_USERMSG *msg = &conf->messages[i];
        FIP_MSG_CTX *entry = &ctx->messages_ctx[i];
        entry->conf = msg;
        entry->data_length = 0;
        entry->data = zeroed(FIP_MSG_DATA_SIZE);
        if (!entry->data)
            return false;
        // Without the file transfer bit, file_transfer keeps the null that calloc gave it, which
        // is how such an entry can be told apart.
        if (!(msg->type & FIP_MSG_TYPE_FILE_TRANSFER))
            continue;
        entry->file_transfer = static_cast<FIP_FILE_TRANSFER *>(calloc(1, sizeof(FIP_FILE_TRANSFER)));
        if (!entry->file_transfer)
            return false;
        // Only an emitted transfer needs a prepared frame; a received one has its transfer record
        // but a null frame. The addresses are taken now, so later edits to the record do not reach
        // the frame.
        if (msg->type & FIP_MSG_TYPE_EMIT) {
            entry->file_transfer->frame = emission_frame(msg);
            if (!entry->file_transfer->frame)
                return false;
        }
    }
    return true;
}

// Follows build_variables, except that a buffer's size comes from the tag's type and, for Ascii
// and Hexa, its bit range.
bool build_tags(FIP_CONTEXT *ctx, FIP_USERCONF *conf)
{
    ctx->nb_tags_ctx = conf->nb_tags;
    if (conf->nb_tags == 0)
        return true;
    if (!conf->tags)
        return false;
    ctx->tags_ctx = static_cast<FIP_TAG_CTX *>(calloc(conf->nb_tags, sizeof(FIP_TAG_CTX)));
    if (!ctx->tags_ctx)
        return false;
    for (uint16_t i = 0; i < conf->nb_tags; ++i) {
        FIP_USERTAG *tag = &conf->tags[i];
        FIP_TAG_CTX *entry = &ctx->tags_ctx[i];
        entry->conf = tag;
        // Only a type outside the table has no value cache; an Ascii or Hexa
        // tag narrower than one byte still gets its (empty) buffer.
        if (!fip_tag_type_name(tag->type_id))
            continue;
        // An Int32 tag gets 4 bytes whatever its bits say, while an Ascii tag over bits 0 to 31
        // gets (31 - 0 + 1) / 8 = 4.
        entry->value = zeroed(fip_tag_cache_width(tag->type_id, tag->start_bit, tag->stop_bit));
        if (!entry->value)
            return false;
    }
    return true;
}

// All four address parts form the key, so two messages with equal identifiers but different
// segments are distinct.
bool msg_matches(const FIP_USERMSG *msg, uint16_t destination_identifier, uint8_t destination_segment,
                 uint16_t source_identifier, uint8_t source_segment)
{
    return msg->destination_identifier == destination_identifier &&
           msg->destination_segment == destination_segment &&
           msg->source_identifier == source_identifier && msg->source_segment == source_segment;
}

// The match is exact and case-sensitive, not a prefix match: the zero that ends the shorter text
// is compared too.
bool name_matches(const FIP_USERTAG *tag, const char *name)
{
    // Bounded by the field, whose text ends with its zero within the field.
    return strncmp(tag->tag_name, name, FIP_TEXT_SIZE) == 0;
}

// The copying lookups: the record when found, else the status.
template <typename T>
uint32_t copy_out(const T *found, T *out)
{
    // The output pointer is tested first, so a null one is reported as such even when the key is
    // unknown as well.
    if (!out)
        return VTL_ERR_TN_NULL_POINTER;
    if (!found)
        return VTL_ERR_TN_CONF_NOT_FOUND;
    memcpy(out, found, sizeof(T));
    return VTL_OK;
}

}  // namespace

// Builds the three tables in turn and stops at the first that fails. The result points into conf,
// which therefore has to outlive it; a null conf or failed allocation gives null.
FIP_CONTEXT *create_fip_context(FIP_USERCONF *conf)
{
    if (!conf)
        return nullptr;
    auto *ctx = static_cast<FIP_CONTEXT *>(calloc(1, sizeof(FIP_CONTEXT)));
    if (!ctx)
        return nullptr;
    // Because ctx starts zero-filled, the tables that were not reached are still empty when
    // free_context gets it.
    if (!build_variables(ctx, conf) || !build_messages(ctx, conf) || !build_tags(ctx, conf)) {
        tarnova::free_context(ctx);
        return nullptr;
    }
    return ctx;
}

// Copies only the top-level structure. The station, arbiter and list pointers in the copy still
// refer to the original's memory, so the copy must not be passed to free_fipuserconf.
uint32_t TN_GET_CONF(FIP_USERCONF *conf)
{
    if (!conf)
        return VTL_ERR_TN_NULL_POINTER;
    FIP_USERCONF *own = getTLSFipUserConf();
    // A missing configuration has its own status here, unlike the record lookups, which answer
    // VTL_ERR_TN_CONF_NOT_FOUND.
    if (!own)
        return VTL_ERR_FCA_NOMEM_USERCONF;
    memcpy(conf, own, sizeof(FIP_USERCONF));
    return VTL_OK;
}

// Scans linearly, so it works for sorted and unsorted arrays alike; with duplicate identifiers the
// first one wins. The pointer leads into the live array, and a write through it changes the
// configuration.
FIP_USERVAR *TN_GET_VAR_CONF_PTR(uint16_t identifier)
{
    FIP_USERVAR *vars = getTLSVariables();
    if (!vars)
        return nullptr;
    uint16_t nb = getTLSNbVariables();
    for (uint16_t i = 0; i < nb; ++i)
        if (vars[i].identifier == identifier)
            return &vars[i];
    return nullptr;
}

uint32_t TN_GET_VAR_CONF(uint16_t identifier, FIP_USERVAR *var)
{
    return copy_out<FIP_USERVAR>(TN_GET_VAR_CONF_PTR(identifier), var);
}

// Finds the run-time entry through the record it borrows, so the key is never stored twice.
FIP_VAR_CTX *TN_GET_VAR_CTX_PTR(uint16_t identifier)
{
    FIP_VAR_CTX *entries = getTLSVariablesCtx();
    if (!entries)
        return nullptr;
    uint16_t nb = getTLSNbVariablesCtx();
    // The conf test has to come first, since the comparison dereferences it.
    for (uint16_t i = 0; i < nb; ++i)
        if (entries[i].conf && entries[i].conf->identifier == identifier)
            return &entries[i];
    return nullptr;
}

// Destination comes before source in the arguments; swapping the pairs still compiles but looks
// for the opposite direction.
FIP_USERMSG *TN_GET_MSG_CONF_PTR(uint16_t destination_identifier, uint8_t destination_segment,
                                 uint16_t source_identifier, uint8_t source_segment)
{
    FIP_USERMSG *msgs = getTLSMessages();
    if (!msgs)
        return nullptr;
    uint16_t nb = getTLSNbMessages();
    for (uint16_t i = 0; i < nb; ++i)
        if (msg_matches(&msgs[i], destination_identifier, destination_segment, source_identifier,
                        source_segment))
            return &msgs[i];
    return nullptr;
}

uint32_t TN_GET_MSG_CONF(uint16_t destination_identifier, uint8_t destination_segment,
                         uint16_t source_identifier, uint8_t source_segment, FIP_USERMSG *msg)
{
    return copy_out<FIP_USERMSG>(TN_GET_MSG_CONF_PTR(destination_identifier, destination_segment,
                                                     source_identifier, source_segment),
                                 msg);
}

// Uses the same four-part key as TN_GET_MSG_CONF_PTR, but returns the entry holding the data
// buffer and any transfer record.
FIP_MSG_CTX *TN_GET_MSG_CTX_PTR(uint16_t destination_identifier, uint8_t destination_segment,
                                uint16_t source_identifier, uint8_t source_segment)
{
    FIP_MSG_CTX *entries = getTLSMessagesCtx();
    if (!entries)
        return nullptr;
    uint16_t nb = getTLSNbMessagesCtx();
    for (uint16_t i = 0; i < nb; ++i)
        if (entries[i].conf && msg_matches(entries[i].conf, destination_identifier, destination_segment,
                                           source_identifier, source_segment))
            return &entries[i];
    return nullptr;
}

FIP_USERTAG *TN_GET_TAG_CONF_PTR(uint16_t tag_id)
{
    FIP_USERTAG *tags = getTLSTags();
    if (!tags)
        return nullptr;
    uint16_t nb = getTLSNbTags();
    for (uint16_t i = 0; i < nb; ++i)
        if (tags[i].tag_id == tag_id)
            return &tags[i];
    return nullptr;
}

uint32_t TN_GET_TAG_CONF(uint16_t tag_id, FIP_USERTAG *tag)
{
    return copy_out<FIP_USERTAG>(TN_GET_TAG_CONF_PTR(tag_id), tag);
}

// The entry returned may have a null value: build_tags makes no cache for a type outside the
// table.
FIP_TAG_CTX *TN_GET_TAG_CTX_PTR(uint16_t tag_id)
{
    FIP_TAG_CTX *entries = getTLSTagsCtx();
    if (!entries)
        return nullptr;
    uint16_t nb = getTLSNbTagsCtx();
    for (uint16_t i = 0; i < nb; ++i)
        if (entries[i].conf && entries[i].conf->tag_id == tag_id)
            return &entries[i];
    return nullptr;
}

// A null name must be stopped here because strncmp cannot take one. Names need not be unique, and
// the first match is returned.
FIP_USERTAG *TN_GET_TAG_CONF_BY_NAME_PTR(const char *name)
{
    FIP_USERTAG *tags = getTLSTags();
    if (!tags || !name)
        return nullptr;
    uint16_t nb = getTLSNbTags();
    for (uint16_t i = 0; i < nb; ++i)
        if (name_matches(&tags[i], name))
            return &tags[i];
    return nullptr;
}

// A null name ends as VTL_ERR_TN_CONF_NOT_FOUND, since the pointer lookup gives null for it; only
// a null tag yields the null pointer status.
uint32_t TN_GET_TAG_CONF_BY_NAME(const char *name, FIP_USERTAG *tag)
{
    return copy_out<FIP_USERTAG>(TN_GET_TAG_CONF_BY_NAME_PTR(name), tag);
}

FIP_TAG_CTX *TN_GET_TAG_CTX_BY_NAME_PTR(const char *name)
{
    FIP_TAG_CTX *entries = getTLSTagsCtx();
    if (!entries || !name)
        return nullptr;
    uint16_t nb = getTLSNbTagsCtx();
    for (uint16_t i = 0; i < nb; ++i)
        if (entries[i].conf && name_matches(entries[i].conf, name))
            return &entries[i];
    return nullptr;
}
