/* The system's memory mapping calls plus the device memory mapping of the
 * target (host stand-in). */
#ifndef FIPHOST_SYS_MMAN_H
#define FIPHOST_SYS_MMAN_H

#include_next <sys/mman.h>
#include <stddef.h>
#include <stdint.h>

#ifndef PROT_NOCACHE
#define PROT_NOCACHE 0x800
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Maps len bytes of device memory at the bus address physical. On the host the
 * result is an inaccessible reservation tied to the board model: reach it with
 * the accessors of <hw/inout.h> only. MAP_FAILED with errno on failure. */
void *mmap_device_memory(void *addr, size_t len, int prot, int flags, uint64_t physical);
int munmap_device_memory(void *addr, size_t len);

#ifdef __cplusplus
}
#endif

#endif
