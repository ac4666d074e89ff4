/* Per-thread context block and its accessors.
 *
 * Each thread that opened a board has one context block, stored under one
 * thread-specific key: the first successful initTLS creates the key, and it
 * stays for the life of the process (a thread may be reading it at any time, so
 * it is never deleted). Every successful initTLS starts a new generation and
 * stores the calling thread's block in it; a block stored in an earlier
 * generation reads as no block. So the block of any thread that set up a context
 * earlier can no longer be reached: a process drives one board from the thread
 * that set up its context last.
 *
 * Getters return the field, or a fixed default when the record (or element) is
 * missing. Setters return 0, or 0x30004009 ("Error in data thread storage.") when the record
 * holding the field is missing or an element index is not below its count.
 * Clear functions free a record with everything it owns and reset its pointer.
 * All accessors act on the calling thread's block only and take no lock.
 *
 * initTLS first frees the calling thread's block of the current generation, if
 * it has one. A block stored in an earlier generation, by another thread or by
 * this one before another thread's set-up, is no longer reachable through the
 * library, not even from the thread that stored it, and the library does not
 * free it. */
#ifndef TARNOVA_TLS_H
#define TARNOVA_TLS_H

#include <stdint.h>

#include <tarnova/records.h>
#include <tarnova/context.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The context block; it owns the four records and everything hanging from them. */
typedef struct FIPCODEACCESS_TLS {
    FIP_DEVICECONF *fipdevice_conf;
    FIP_USERCONF *fipuser_conf;
    FIPCODE_CONF *fipcode_conf;
    FIP_CONTEXT *fip_context;
} FIPCODEACCESS_TLS;

/* One bus arbiter instruction text, zero-terminated. */
typedef char FIP_BA_INSTRUCTION[FIP_BA_INSTRUCTION_SIZE];

/* Defaults of the device record getters. */
#define FIP_TLS_DEFAULT_DEVICE_TYPE 14u

/* Set-up and the block itself. initTLS answers 0, 12 (out of memory) or the
 * error number of the thread-specific key service; after a failure the calling
 * thread has no block. */
uint32_t initTLS(void);
FIPCODEACCESS_TLS *getTLSFipCodeAccess(void);
void clearTLSFipCodeAccess(void);

/* Device record. getTLSFipDeviceConf creates the record (handle
 * FIP_NO_DEVICE_HANDLE, all else 0) when the thread has a block without one. */
FIP_DEVICECONF *getTLSFipDeviceConf(void);
uint32_t setTLSFipDeviceConf(FIP_DEVICECONF *conf);
uint32_t getTLSDeviceType(void);                /* default 14 */
uint32_t setTLSDeviceType(uint32_t type);
uint8_t getTLSDeviceIndex(void);
uint32_t setTLSDeviceIndex(uint16_t index);     /* low byte stored */
uint8_t getTLSDeviceIsUsed(void);
uint32_t setTLSDeviceIsUsed(uint8_t used);
uint32_t getTLSDeviceHandle(void);              /* default 0xFFFFFFFF */
uint32_t setTLSDeviceHandle(uint32_t handle);
void clearTLSFipDeviceConf(void);               /* closes no descriptor */

/* User configuration. */
FIP_USERCONF *getTLSFipUserConf(void);
uint32_t setTLSFipUserConf(FIP_USERCONF *conf);
FIP_STATION *getTLSThisStation(void);
uint32_t setTLSThisStation(FIP_STATION *station);
uint8_t getTLSSpeed(void);
uint32_t setTLSSpeed(uint8_t speed);
uint8_t getTLSTSlot(void);
uint32_t setTLSTSlot(uint8_t t_slot);
uint8_t getTLSSilence(void);
uint32_t setTLSSilence(uint8_t silence);
uint8_t getTLSTurnAround(void);
uint32_t setTLSTurnAround(uint8_t turn_around);
uint8_t getTLSFrameType(void);
uint32_t setTLSFrameType(uint8_t frame_type);
uint8_t getTLSIsArbiter(void);
uint32_t setTLSIsArbiter(uint8_t is_arbiter);
FIP_ARBITER *getTLSArbiter(void);
uint32_t setTLSArbiter(FIP_ARBITER *arbiter);
uint16_t getTLSNbVariables(void);
uint32_t setTLSNbVariables(uint16_t nb);
FIP_USERVAR *getTLSVariables(void);
uint32_t setTLSVariables(FIP_USERVAR *variables);
uint16_t getTLSNbMessages(void);
uint32_t setTLSNbMessages(uint16_t nb);
FIP_USERMSG *getTLSMessages(void);
uint32_t setTLSMessages(FIP_USERMSG *messages);
uint16_t getTLSNbTags(void);
FIP_USERTAG *getTLSTags(void);
uint32_t setTLSTags(FIP_USERTAG *tags);
uint32_t getTLSThisStationSubscriberNumber(void);   /* sign-extended, default 0xFFFFFFFF */
uint32_t setTLSThisStationSubscriberNumber(uint8_t number);
char *getTLSThisStationSubscriberName(void);
uint8_t getTLSBaMaxSubscriberNumber(void);
uint32_t setTLSBaMaxSubscriberNumber(uint8_t number);
uint8_t getTLSBaPriority(void);
uint32_t setTLSBaPriority(uint8_t priority);
uint8_t getTLSBaMaxPriority(void);
uint32_t setTLSBaMaxPriority(uint8_t priority);
uint8_t getTLSBaOptimization(void);
uint32_t setTLSBaOptimization(uint8_t optimization);
uint16_t getTLSNbBa1Instructions(void);
uint32_t setTLSNbBa1Instructions(uint16_t nb);
FIP_BA_INSTRUCTION *getTLSBa1Instructions(void);
uint32_t setTLSBa1Instructions(FIP_BA_INSTRUCTION *instructions);
uint16_t getTLSNbBa2Instructions(void);
uint32_t setTLSNbBa2Instructions(uint16_t nb);
FIP_BA_INSTRUCTION *getTLSBa2Instructions(void);
uint32_t setTLSBa2Instructions(FIP_BA_INSTRUCTION *instructions);
void clearTLSThisStation(void);
void clearTLSVariables(void);        /* the counts stay as they were */
void clearTLSMessages(void);
void clearTLSTags(void);
void clearTLSBa1Instructions(void);
void clearTLSBa2Instructions(void);
void clearTLSArbiter(void);
void clearTLSFipUserConf(void);

/* Variable elements: index below nb_variables. */
uint16_t getTLSUVarIdentifier(uint16_t index);
uint32_t setTLSUVarIdentifier(uint16_t index, uint16_t value);
uint16_t getTLSUVarPdu(uint16_t index);
uint32_t setTLSUVarPdu(uint16_t index, uint16_t value);
uint16_t getTLSUVarLength(uint16_t index);
uint32_t setTLSUVarLength(uint16_t index, uint16_t value);
uint8_t getTLSUVarType(uint16_t index);
uint32_t setTLSUVarType(uint16_t index, uint8_t value);
uint8_t getTLSUVarRefreshmentType(uint16_t index);
uint32_t setTLSUVarRefreshmentType(uint16_t index, uint8_t value);
uint16_t getTLSUVarRefreshmentPeriod(uint16_t index);
uint32_t setTLSUVarRefreshmentPeriod(uint16_t index, uint16_t value);
uint8_t getTLSUVarPromptitudeType(uint16_t index);
uint32_t setTLSUVarPromptitudeType(uint16_t index, uint8_t value);
uint16_t getTLSUVarPromptitudePeriod(uint16_t index);
uint32_t setTLSUVarPromptitudePeriod(uint16_t index, uint16_t value);
uint32_t getTLSUVarMsgChannel(uint16_t index);      /* sign-extended, default 0xFFFFFFFF */
uint32_t setTLSUVarMsgChannel(uint16_t index, int16_t value);
uint8_t getTLSUVarMessagesService(uint16_t index);
uint32_t setTLSUVarMessagesService(uint16_t index, uint8_t value);

/* Message elements: index below nb_messages. */
uint8_t getTLSUMsgType(uint16_t index);
uint32_t setTLSUMsgType(uint16_t index, uint8_t value);
uint8_t getTLSUMsgChannel(uint16_t index);
uint32_t setTLSUMsgChannel(uint16_t index, uint8_t value);
uint8_t getTLSUMsgAcknowledgment(uint16_t index);
uint32_t setTLSUMsgAcknowledgment(uint16_t index, uint8_t value);
uint16_t getTLSUMsgDestinationIdentifier(uint16_t index);
uint32_t setTLSUMsgDestinationIdentifier(uint16_t index, uint16_t value);
uint8_t getTLSUMsgDestinationSegment(uint16_t index);
uint32_t setTLSUMsgDestinationSegment(uint16_t index, uint8_t value);
uint16_t getTLSUMsgSourceIdentifier(uint16_t index);
uint32_t setTLSUMsgSourceIdentifier(uint16_t index, uint16_t value);
uint8_t getTLSUMsgSourceSegment(uint16_t index);
uint32_t setTLSUMsgSourceSegment(uint16_t index, uint8_t value);

/* Tag elements: index below nb_tags; read only. */
char *getTLSUTagName(uint16_t index);
uint16_t getTLSUTagId(uint16_t index);
char *getTLSUTagTypeName(uint16_t index);
uint16_t getTLSUTagTypeId(uint16_t index);
uint8_t getTLSUTagAccessRights(uint16_t index);
char *getTLSUTagDescription(uint16_t index);
uint16_t getTLSUTagIdentifier(uint16_t index);
uint16_t getTLSUTagStartBit(uint16_t index);
uint16_t getTLSUTagStopBit(uint16_t index);
uint32_t getTLSUTagEndianness(uint16_t index);      /* sign-extended, default 0xFFFFFFFF */

/* Controller memory layout. getTLSFipCodeConf creates a zero-filled record when
 * the thread has a block without one. */
FIPCODE_CONF *getTLSFipCodeConf(void);
uint32_t setTLSFipCodeConf(FIPCODE_CONF *conf);
uint16_t *getTLSNetworkConf(void);
uint32_t setTLSNetworkConf(uint16_t *table);
uint16_t *getTLSFrameDescriptorTable(void);
uint32_t setTLSFrameDescriptorTable(uint16_t *table);
uint16_t *getTLSVariableDescriptorTable(void);
uint32_t setTLSVariableDescriptorTable(uint16_t *table);
uint16_t *getTLSMessagingSegmentTable(void);
uint32_t setTLSMessagingSegmentTable(uint16_t *table);
uint16_t *getTLSMessagingFifoReception(void);
uint32_t setTLSMessagingFifoReception(uint16_t *table);
uint16_t *getTLSMessagingFifoEmission(void);
uint32_t setTLSMessagingFifoEmission(uint16_t *table);
uint16_t *getTLSBaTestpAntidup(void);
uint32_t setTLSBaTestpAntidup(uint16_t *table);
uint16_t *getTLSFifoBa(void);
uint32_t setTLSFifoBa(uint16_t *table);
FIP_BA_APPLICATION_PROG *getTLSBaApplicationProg(void);
uint32_t setTLSBaApplicationProg(FIP_BA_APPLICATION_PROG *prog);
void clearTLSNetworkConf(void);
void clearTLSFrameDescriptorTable(void);
void clearTLSVariableDescriptorTable(void);
void clearTLSMessagingSegmentTable(void);
void clearTLSMessagingFifoReception(void);
void clearTLSMessagingFifoEmission(void);
void clearTLSBaTestpAntidup(void);
void clearTLSFifoBa(void);
void clearTLSBaMac1Program(void);
void clearTLSBaMac2Program(void);
void clearTLSBaMac1Antidup(void);
void clearTLSBaMac2Antidup(void);
void clearTLSBaApplicationProg(void);
void clearTLSFipCodeConf(void);

/* Run-time context. clearTLSFipContext also closes the file of a transfer that
 * is still running. */
FIP_CONTEXT *getTLSFipContext(void);
uint32_t setTLSFipContext(FIP_CONTEXT *context);
uint16_t getTLSNbVariablesCtx(void);
FIP_VAR_CTX *getTLSVariablesCtx(void);
uint16_t getTLSNbMessagesCtx(void);
FIP_MSG_CTX *getTLSMessagesCtx(void);
uint16_t getTLSNbTagsCtx(void);
FIP_TAG_CTX *getTLSTagsCtx(void);
void clearTLSFipContext(void);

#ifdef __cplusplus
}
#endif

#endif
