/* Resource manager layer (host stand-in): see <sys/dispatch.h>. */
#ifndef FIPHOST_SYS_RESMGR_H
#define FIPHOST_SYS_RESMGR_H
#include <sys/dispatch.h>
#endif
