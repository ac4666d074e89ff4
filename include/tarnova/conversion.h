/* Byte-order helpers and the millisecond to slot-time conversion. The controller's
 * memory holds 16-bit words most significant byte first; the host is little-endian. */
#ifndef TARNOVA_CONVERSION_H
#define TARNOVA_CONVERSION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exchanges the two bytes at p. */
void Swap16(void *p);
/* Exchanges the two 16-bit halves at p; each half keeps its byte order. */
void Swap32(void *p);
/* Exchanges the bytes of each of the first count 16-bit words at p. */
void LsbMsbToMsbLsb(uint16_t count, void *p);
/* Reverses the bytes of one value of length 2, 4 or 8; other lengths change nothing. */
void SwapBytes(void *p, uint32_t length);
/* A period in milliseconds as a whole number of slot times (low 16 bits). */
uint16_t MsToTSlot(uint8_t speed, uint8_t t_slot, uint16_t period_ms);

#ifdef __cplusplus
}
#endif

#endif
