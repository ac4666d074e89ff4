/* Client side of the host layer: how "/dev/fip" is reached (tests and tools). */
#ifndef FIPHOST_CLIENT_H
#define FIPHOST_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Number of "/dev/fip" descriptors this process holds open now. */
unsigned fiphost_client_live_opens(void);
/* Number of successful opens of "/dev/fip" since the process started. */
uint64_t fiphost_client_total_opens(void);

#ifdef __cplusplus
}
#endif

#endif
