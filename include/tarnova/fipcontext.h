/* Run-time context of a loaded configuration and the lookups of configuration
 * records and context entries.
 *
 * The lookups work on the calling thread's records (tarnova/tls.h) and need no
 * open board. Each scans its array from index 0 and answers the first match.
 * Identifiers and segments compare as unsigned values, names exactly and with
 * case. Message keys come in the order destination identifier, destination
 * segment, source identifier, source segment.
 *
 * The pointer forms answer a pointer into the thread's records, or null; the
 * pointer stays valid until the configuration is unloaded. The copying forms
 * copy the record byte for byte (a copied FIP_USERCONF shares its pointers with
 * the thread's record) and answer 0, 0x30008009 ("Configuration not found.")
 * when the key matches nothing, 0x30005002 (TN_GET_CONF) when the thread has
 * no configuration, or 0x30008007 when the output pointer is null; nothing is
 * written unless the answer is 0. A null name matches no tag. */
#ifndef TARNOVA_FIPCONTEXT_H
#define TARNOVA_FIPCONTEXT_H

#include <stdint.h>

#include <tarnova/records.h>
#include <tarnova/context.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the run-time context of a configuration: one entry per variable (a
 * zeroed value cache of the variable's length), per message (a zeroed 256-byte
 * payload buffer; a file transfer record for messages with type bit 7, with an
 * emission frame pre-filled with the message's addresses when bit 0 is set as
 * well) and per tag (a zeroed value cache of the type's width, none for a type
 * without a width). Answers null for a null configuration or when any part
 * cannot be allocated (nothing is left allocated then). The caller owns the
 * result; clearTLSFipContext frees it once stored in the thread's block. */
FIP_CONTEXT *create_fip_context(FIP_USERCONF *conf);

uint32_t TN_GET_CONF(FIP_USERCONF *conf);

FIP_USERVAR *TN_GET_VAR_CONF_PTR(uint16_t identifier);
uint32_t TN_GET_VAR_CONF(uint16_t identifier, FIP_USERVAR *var);
FIP_VAR_CTX *TN_GET_VAR_CTX_PTR(uint16_t identifier);

FIP_USERMSG *TN_GET_MSG_CONF_PTR(uint16_t destination_identifier, uint8_t destination_segment,
                                 uint16_t source_identifier, uint8_t source_segment);
uint32_t TN_GET_MSG_CONF(uint16_t destination_identifier, uint8_t destination_segment,
                         uint16_t source_identifier, uint8_t source_segment, FIP_USERMSG *msg);
FIP_MSG_CTX *TN_GET_MSG_CTX_PTR(uint16_t destination_identifier, uint8_t destination_segment,
                                uint16_t source_identifier, uint8_t source_segment);

FIP_USERTAG *TN_GET_TAG_CONF_PTR(uint16_t tag_id);
uint32_t TN_GET_TAG_CONF(uint16_t tag_id, FIP_USERTAG *tag);
FIP_TAG_CTX *TN_GET_TAG_CTX_PTR(uint16_t tag_id);
FIP_USERTAG *TN_GET_TAG_CONF_BY_NAME_PTR(const char *name);
uint32_t TN_GET_TAG_CONF_BY_NAME(const char *name, FIP_USERTAG *tag);
FIP_TAG_CTX *TN_GET_TAG_CTX_BY_NAME_PTR(const char *name);

#ifdef __cplusplus
}
#endif

#endif
