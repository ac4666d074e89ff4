/* Device control on a resource manager's path (host stand-in). */
#ifndef FIPHOST_DEVCTL_H
#define FIPHOST_DEVCTL_H

#include <errno.h>
#include <stddef.h>

#ifndef EOK
#define EOK 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sends the command dcmd with nbytes of data (bit 31 of dcmd: data to the
 * driver; bit 30: data from the driver). Returns EOK or an error number;
 * *info (when given) receives the driver's ret_val. */
int devctl(int fd, int dcmd, void *data, size_t nbytes, int *info);

#ifdef __cplusplus
}
#endif

#endif
