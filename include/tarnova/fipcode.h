/* The FIPCODE command layer: one function per controller command.
 *
 * Every function works on the calling thread's "/dev/fip" descriptor and device
 * type (per-thread context), checks its arguments, sends exactly one device
 * control request and returns a status code (0 on success). The five self tests
 * answer 1 (passed) or 0 (failed) instead.
 *
 * A request the driver ran but could not finish (controller busy, a wait that
 * ran out, a transfer size out of range) fails with 0x30009000, like a failed
 * request; its reply bytes are not judged.
 *
 * Output pointers may be null: the output is then not stored. A missing input
 * area (page, words, value, frame) is sent as zero bytes.
 */
#ifndef TARNOVA_FIPCODE_H
#define TARNOVA_FIPCODE_H

#include <stddef.h>
#include <stdint.h>

#include <tarnova/fip_devctl.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* Output of FIP_READ_VAR and FIP_READ_VAR_SVF. */
typedef struct FIP_VAR_VALUE {
    uint8_t pdu_type;
    uint8_t length;          /* value bytes, after the refreshment status byte was removed */
    uint8_t value[128];
    uint8_t refresh_status;  /* when the variable has one */
} FIP_VAR_VALUE;

/* Output of FIP_READ_VAR_TIME. */
typedef struct FIP_VAR_TIME_VALUE {
    uint8_t pdu_type;
    uint8_t length;          /* value bytes, without time stamp and refreshment status */
    uint8_t value[128];
    uint32_t time_stamp;     /* the four stamp bytes in reply order, the first as the lowest */
    uint8_t refresh_status;
} FIP_VAR_TIME_VALUE;

#pragma pack(pop)

TARNOVA_STATIC_ASSERT(sizeof(FIP_VAR_VALUE) == 131, "FIP_VAR_VALUE is 131 bytes");
TARNOVA_STATIC_ASSERT(offsetof(FIP_VAR_VALUE, refresh_status) == 130, "FIP_VAR_VALUE.refresh_status");
TARNOVA_STATIC_ASSERT(sizeof(FIP_VAR_TIME_VALUE) == 135, "FIP_VAR_TIME_VALUE is 135 bytes");
TARNOVA_STATIC_ASSERT(offsetof(FIP_VAR_TIME_VALUE, time_stamp) == 130, "FIP_VAR_TIME_VALUE.time_stamp");
TARNOVA_STATIC_ASSERT(offsetof(FIP_VAR_TIME_VALUE, refresh_status) == 134, "FIP_VAR_TIME_VALUE.refresh_status");

/* Access keys below this one are the system variables; key k >= 11 belongs to
 * element k - 11 of the station's configured variables. The variable reads
 * consult that element for the promptness, refreshment and time-variable
 * checks only when it exists; a key without one reads as a variable without
 * these checks (and FIP_READ_VAR_TIME answers 0x30004007 for it). */
#define FIP_FIRST_USER_ACCESS_KEY 11u

/* Argument of FIP_START_CIRCUIT's request. */
#define FIP_START_ARGUMENT 0x0600u

/* Controller and self tests */
uint32_t FIP_START_CIRCUIT(void);
uint32_t FIP_VALID_CIRCUIT(void);
uint32_t FIP_NOISE_MANAGEMENT(uint8_t on);
uint8_t FIP_TEST_W_FIFO(void);
uint8_t FIP_TEST_R_FIFO(void);
uint8_t FIP_TEST_IRQ(void);
uint8_t FIP_TEST_REGISTERS(void);
uint8_t FIP_TEST_TIMERS(void);

/* Medium */
uint32_t FIP_GET_MEDIUM(FIP_MEDIUM_STATUS *medium);
uint32_t FIP_VALID_MEDIUM(uint8_t mode, uint16_t value);

/* Controller memory: pages 0 to 0x3FFF of 128 bytes, word addresses up to 0xFFFFF */
uint32_t FIP_WRITE_PHY(uint16_t page, const uint8_t *data);
uint32_t FIP_READ_PHY(uint16_t page, uint8_t *data);
uint32_t FIP_WRITE_WORD(uint32_t address, uint16_t value);
uint32_t FIP_READ_WORD(uint32_t address, uint16_t *value);
uint32_t FIP_WRITE_DESC(uint32_t address, const uint16_t *words);

/* Variables and aperiodic requests */
uint32_t FIP_WRITE_VAR(uint16_t access_key, const uint8_t *value);
uint32_t FIP_READ_VAR(uint16_t access_key, FIP_VAR_VALUE *value, uint8_t *promptness,
                      uint8_t *refreshment);
uint32_t FIP_READ_VAR_SVF(uint16_t access_key, FIP_VAR_VALUE *value, uint8_t *promptness,
                          uint8_t *refreshment);
uint32_t FIP_READ_VAR_TIME(uint16_t access_key, FIP_VAR_TIME_VALUE *value, uint32_t *time_stamp,
                           uint32_t *frame_time, uint32_t *delay, uint32_t *total_time,
                           uint8_t *promptness, uint8_t *refreshment);
uint32_t FIP_READ_LSTPRESENT(uint8_t *list);
uint32_t FIP_SEND_APER(uint16_t access_key, uint8_t urgent);
uint32_t FIP_PURGE_APER(uint8_t selector);

/* Events */
uint32_t FIP_READ_EVT(uint16_t *event_code, uint16_t *parameter);
uint32_t FIP_ACQ_EOC(uint16_t value);

/* Messages: channels 0 to 8 */
uint32_t FIP_WRITE_MSG(uint16_t channel, const FIP_MSG_FRAME *frame, uint8_t *status);
uint32_t FIP_READ_MSG(FIP_MSG_FRAME *frame);
uint32_t FIP_PURGE_MSG(uint16_t channel, uint16_t *count, uint16_t *words);

/* Bus arbiter */
uint32_t FIP_START_BA(uint16_t macrocycle_address);
uint32_t FIP_STOP_BA(void);
uint32_t FIP_CONTINUE_BA(uint16_t argument);
uint32_t FIP_CHANGE_MACROCYCLE(uint16_t macrocycle_address);
uint32_t FIP_SYNCHRO_BA(void);
uint32_t FIP_CHANGE_PARAM_BA(uint64_t parameter);

#ifdef __cplusplus
}
#endif

#endif
