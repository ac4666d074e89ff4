/* Kernel calls used by the driver (host stand-in). */
#ifndef FIPHOST_SYS_NEUTRINO_H
#define FIPHOST_SYS_NEUTRINO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Busy wait of at least nsec nanoseconds. */
int nanospin_ns(unsigned long nsec);

#ifdef __cplusplus
}
#endif

#endif
