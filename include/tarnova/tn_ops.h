/* The application interface of a running station: variables, aperiodic
 * requests, variable events, messages, the medium, the end-of-cycle signal, the
 * bus arbiter, the event and message reception calls, and typed tags.
 *
 * Call them on the thread that opened the board and ran the configuration
 * (tarnova/tn.h). The TN_ functions that act on the board first look up the
 * thread's device record and answer 0x30004009 ("Error in data thread
 * storage.") when the thread has no context; TN_DEF_VAR_EVENT checks its event
 * code before that. The tag calls have no such guard: without a loaded
 * configuration their lookups find nothing (0x30008009).
 *
 * Identifiers resolve through the thread's variable descriptor table
 * (GET_ACCESSKEY): an identifier without an entry gives 0x30005006 and nothing
 * is sent. Statuses of the command layer (tarnova/fipcode.h), including the
 * controller reports 0x6000000n, are returned unchanged. The value caches and
 * message payloads of the run-time context (tarnova/fipcontext.h) change only
 * when the board accepted the request. */
#ifndef TARNOVA_TN_OPS_H
#define TARNOVA_TN_OPS_H

#include <stdint.h>

#include <tarnova/context.h>
#include <tarnova/fip_devctl.h>
#include <tarnova/fipcode.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Event codes delivered by TN_READ_EVT, and what their parameter carries. */
#define FIP_EVT_NONE 0x0000u          /* TN_DEF_VAR_EVENT: the variable raises no event */
#define FIP_EVT_SEND_VAR_T 0x0100u    /* a produced variable was sent; parameter: its access key */
#define FIP_EVT_SEND_VAR_P 0x8100u    /* the same */
#define FIP_EVT_RECEIVE_VAR_T 0x0200u /* a consumed variable was received */
#define FIP_EVT_RECEIVE_VAR_P 0x8200u /* the same */
#define FIP_EVT_SEND_APU 0x0130u      /* urgent aperiodic request carried out */
#define FIP_EVT_SEND_APN 0x0131u      /* normal aperiodic request carried out */
#define FIP_EVT_SEND_MSG 0x0140u      /* a message emission was carried out; parameter: its report */
#define FIP_EVT_RECEIVE_MSG 0x0240u   /* a message waits for TN_READ_MSG */
#define FIP_EVT_BA_ACTIVITY 0x0400u
#define FIP_EVT_BA_STOP1 0x0401u
#define FIP_EVT_BA_STOP2 0x0402u
#define FIP_EVT_BA_STOP3 0x0404u
#define FIP_EVT_BA_IDLE 0x0408u
#define FIP_EVT_BA_SUSPEND 0x0500u    /* plus the SUSPEND operand 0 to 255; parameter: program address */
#define FIP_EVT_IS_BA_SUSPEND(code) (((code) & 0xFF00u) == FIP_EVT_BA_SUSPEND)
/* The report of a SEND_MSG event tells a successful emission: bit 12 set, bit 14 clear. */
#define FIP_EVT_SEND_MSG_OK(report) ((((report) >> 12) & 5u) == 1u)

/* Presence variables of the bus arbiter: 0x1400, and 0x1400 plus the
 * subscriber number of the arbiter station. */
#define FIP_PRESENCE_IDENTIFIER 0x1400u

/* Resolvers. GET_ACCESSKEY: the access key (index of the variable descriptor
 * entry) of an identifier, scanning entries 2 to nb_variables + 10 (never past
 * the table's vdt_size words); the last matching entry wins; 0x30005006 when
 * none matches or the thread has no table (the key is then 0).
 * GET_MACROCYCLE_ADDRESS: the two bus arbiter programs as word addresses
 * relative to the arbiter zone, both 0 before a configuration was built;
 * 0x30005001 when the thread has no context. Output pointers may be null. */
uint32_t GET_ACCESSKEY(uint16_t identifier, uint16_t *access_key);
uint32_t GET_MACROCYCLE_ADDRESS(uint16_t *program1_address, uint16_t *program2_address);

/* Periodic variables. data: FIP_VAR_WRITE_SIZE (126) bytes, the value first;
 * a null data is refused (0x30008007) and nothing is sent. On success the
 * variable's first `length` bytes (at most 126) become its cached value.
 * The reads fill the caller's FIP_VAR_VALUE / FIP_VAR_TIME_VALUE as the command
 * layer does (it may be null), and on success cache the variable's first
 * `length` bytes of the value (at most 128). */
uint32_t TN_WRITE_VAR(uint16_t identifier, const uint8_t *data);
uint32_t TN_READ_VAR(uint16_t identifier, FIP_VAR_VALUE *value, uint8_t *promptness,
                     uint8_t *refreshment);
uint32_t TN_READ_VAR_SVF(uint16_t identifier, FIP_VAR_VALUE *value, uint8_t *promptness,
                         uint8_t *refreshment);
uint32_t TN_READ_VAR_TIME(uint16_t identifier, FIP_VAR_TIME_VALUE *value, uint32_t *time_stamp,
                          uint32_t *frame_time, uint32_t *delay, uint32_t *total_time,
                          uint8_t *promptness, uint8_t *refreshment);

/* Aperiodic requests: kind 1 urgent, any other value normal. */
uint32_t TN_SEND_APER(uint16_t identifier, uint8_t kind);
uint32_t TN_PURGE_APER(uint8_t selector);

/* Which event a variable raises: FIP_EVT_NONE, SEND_VAR_T, SEND_VAR_P,
 * RECEIVE_VAR_T or RECEIVE_VAR_P; any other code gives 0x30008006 (checked
 * before anything else). 0x30005001 without a loaded configuration. */
uint32_t TN_DEF_VAR_EVENT(uint16_t identifier, uint16_t event_code);

/* Medium. TN_SET_MEDIUM_CMD goes to the FIELDUAL medium register (or to the
 * controller on a redundant network); TN_READ_LSTPRESENT reads the presence
 * list (70 bytes) on a redundant network only and else answers 0 with the list
 * untouched. Both need a loaded configuration (0x30005001). */
uint32_t TN_GET_MEDIUM(FIP_MEDIUM_STATUS *medium);
uint32_t TN_SET_MEDIUM_CMD(uint16_t command);
uint32_t TN_READ_LSTPRESENT(uint8_t *list);

/* End of cycle: value 0 or 1. */
uint32_t TN_ACQ_EOC(uint16_t value);

/* Messages. TN_WRITE_MSG sends a frame on channel 0 to 8 (length and control
 * most significant byte first, the length counting the six address bytes and
 * the data); a null frame is refused (0x30008007). Once sent, the message
 * configured with the frame's four addresses keeps the data as its payload.
 * TN_PURGE_MSG empties a channel (words: room for FIP_PURGE_MSG_WORDS_MAX). */
uint32_t TN_WRITE_MSG(uint16_t channel, const FIP_MSG_FRAME *frame);
uint32_t TN_PURGE_MSG(uint16_t channel, uint16_t *count, uint16_t *words);

/* Bus arbiter: program 1 or 2 (0 means 2); above 2 gives 0x30003002. */
uint32_t TN_RUN_BA(uint8_t program);
uint32_t TN_STOP_BA(void);
uint32_t TN_CONTINUE_BA(uint16_t address);
uint32_t TN_CHANGE_MACROCYCLE(uint8_t program);
uint32_t TN_SYNCHRO_BA(void);
uint32_t TN_CHANGE_PARAM_BA(uint64_t parameters);

/* One event from the controller's event FIFO: 0 with code and parameter set,
 * 0x60000004 when the FIFO is empty; on any failure both outputs are left as
 * they were (either may be null). Drives the file transfers of the thread. */
uint32_t TN_READ_EVT(uint16_t *code, uint16_t *parameter);

/* The oldest received message, into the caller's frame (required, 0x30008007
 * when null): control and length in host order, the length counting the data
 * bytes, the addresses big-endian as received. The message configured with the
 * frame's four addresses keeps the payload (at most 256 bytes). 0x30004009
 * also when no configuration runs. */
uint32_t TN_READ_MSG(FIP_MSG_FRAME *frame);

/* Tags: typed values in bits start_bit to stop_bit of a variable's value.
 * Bit n of a byte buffer is bit n % 8 of byte n / 8. Value forms by type_id:
 * Bool 1 byte; Int8/UInt8 1; Int16/UInt16 2; Int32/UInt32/Float 4;
 * Int64/UInt64/Double 8 (host representation); Ascii and Hexa
 * (stop_bit - start_bit + 1) / 8 bytes. endianness 0 places multi-byte values
 * most significant byte first. The Ascii bytes are the field's as they are,
 * whatever they hold; the OPC UA gateway is where they become text, and it
 * answers valid UTF-8 only.
 *
 * Statuses: 0x30008007 a missing pointer; 0x30008008 writing a read-only tag
 * (access_rights other than 0); 0x30008009 no such tag or variable, or a tag
 * whose bits do not fit (start_bit above stop_bit, a numeric field wider than
 * its type, a field beyond the variable's length); 0x3000800a a type_id
 * outside the table; else the status of TN_WRITE_VAR / TN_READ_VAR.
 *
 * A write starts from the variable's cached value (never from the board) and
 * sends the whole variable. A read decodes the cached value, first fetched from
 * the board for a tag with access_rights 1. Both keep the value in the tag's
 * cache. */
void SetBit(uint8_t *bytes, uint16_t n);
void ClearBit(uint8_t *bytes, uint16_t n);
uint8_t TestBit(const uint8_t *bytes, uint16_t n);
/* The codec on a caller's frame, which must hold bit stop_bit. */
uint32_t writeTagToFrame(FIP_TAG_CTX *tag, const void *value, uint8_t *frame);
uint32_t readTagFromFrame(FIP_TAG_CTX *tag, void *out, const uint8_t *frame);
uint32_t TN_WRITE_TAG(uint16_t tag_id, const void *value);
uint32_t TN_WRITE_TAG_BY_NAME(const char *tag_name, const void *value);
uint32_t TN_READ_TAG(uint16_t tag_id, void *out);
uint32_t TN_READ_TAG_BY_NAME(const char *tag_name, void *out);

#ifdef __cplusplus
}
#endif

#endif
