/* Register accessors. On the host they reach the board model through the
 * regions that mmap_device_memory handed out; an address outside every region
 * stops the process with a message. */
#ifndef FIPHOST_HW_INOUT_H
#define FIPHOST_HW_INOUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint8_t in8(uintptr_t addr);
uint16_t in16(uintptr_t addr);
uint32_t in32(uintptr_t addr);
void out8(uintptr_t addr, uint8_t value);
void out16(uintptr_t addr, uint16_t value);
void out32(uintptr_t addr, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
