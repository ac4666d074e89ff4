/* Default I/O functions of a resource manager (host stand-in). */
#ifndef FIPHOST_SYS_IOFUNC_H
#define FIPHOST_SYS_IOFUNC_H

#include <sys/dispatch.h>
#include <sys/stat.h>

#ifndef S_IFNAM
#define S_IFNAM 0x5000   /* named special file; only the permission bits count on the host */
#endif

#ifdef __cplusplus
extern "C" {
#endif

void iofunc_func_init(unsigned nconnect, resmgr_connect_funcs_t *connect, unsigned nio, resmgr_io_funcs_t *io);
/* Mode, owner (the process's user and group), size 0. */
void iofunc_attr_init(iofunc_attr_t *attr, mode_t mode, iofunc_attr_t *dattr, struct _client_info *info);
void iofunc_attr_init_sized(iofunc_attr_t *attr, mode_t mode, iofunc_attr_t *dattr,
                            struct _client_info *info, size_t size);
int iofunc_open_default(resmgr_context_t *ctp, io_open_t *msg, iofunc_attr_t *attr, void *extra);
int iofunc_read_verify(resmgr_context_t *ctp, io_read_t *msg, iofunc_ocb_t *ocb, int *nonblock);
int iofunc_write_verify(resmgr_context_t *ctp, io_write_t *msg, iofunc_ocb_t *ocb, int *nonblock);
int iofunc_devctl_default(resmgr_context_t *ctp, io_devctl_t *msg, iofunc_ocb_t *ocb);
int iofunc_close_ocb_default(resmgr_context_t *ctp, void *reserved, iofunc_ocb_t *ocb);

#ifdef __cplusplus
}
#endif

#endif
