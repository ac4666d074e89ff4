/* Resource manager and dispatch layer (host stand-in). A path attached with
 * resmgr_attach is served as a Unix-domain socket under the host root (see
 * docs/host.md); one connection is one open, and the messages are handed to the
 * handlers one at a time, in the layouts below. */
#ifndef FIPHOST_SYS_DISPATCH_H
#define FIPHOST_SYS_DISPATCH_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#ifndef EOK
#define EOK 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct iovec iov_t;
#define SETIOV(iov, addr, len) ((iov)->iov_base = (void *)(addr), (iov)->iov_len = (size_t)(len))

typedef struct fiphost_dispatch dispatch_t;

typedef struct _resmgr_context {
    int rcvid;
    int status;              /* "nbytes" value of a read or write reply */
    size_t msg_max_size;
    iov_t iov[1];            /* the reply part */
    void *host;              /* host layer state */
} resmgr_context_t;
typedef resmgr_context_t dispatch_context_t;

/* Message types and layouts. Every header is 16 bytes. */
#define _IO_CONNECT 1
#define _IO_READ 2
#define _IO_WRITE 3
#define _IO_DEVCTL 4

#define _IO_XTYPE_MASK 0x000000FFu
#define _IO_XTYPE_NONE 0u

#define _IO_FLAG_RD 1
#define _IO_FLAG_WR 2

struct _io_open {
    uint16_t type;
    uint16_t combine_len;
    int32_t ioflag;          /* open flags of the client */
    uint32_t mode;
    uint32_t zero;
};
typedef union {
    struct _io_open i;
} io_open_t;

struct _io_read {
    uint16_t type;
    uint16_t combine_len;
    uint32_t nbytes;
    uint32_t xtype;
    uint32_t zero;
};
typedef union {
    struct _io_read i;
} io_read_t;

struct _io_write {
    uint16_t type;
    uint16_t combine_len;
    uint32_t nbytes;
    uint32_t xtype;
    uint32_t zero;
};
typedef union {
    struct _io_write i;
} io_write_t;

struct _io_devctl {
    uint16_t type;
    uint16_t combine_len;
    int32_t dcmd;
    uint32_t nbytes;
    int32_t zero;
};
struct _io_devctl_reply {
    uint32_t zero;
    int32_t ret_val;
    uint32_t nbytes;
    int32_t zero2;
};
typedef union {
    struct _io_devctl i;
    struct _io_devctl_reply o;
} io_devctl_t;

/* The data of a device control message follows its header. */
#define _DEVCTL_DATA(msg) ((void *)(&(msg) + 1))

/* Handler results */
#define _RESMGR_ERRNO(e) (e)
#define _RESMGR_NPARTS(n) (-(int)(n) - 1)
#define _RESMGR_DEFAULT (-100)
#define _RESMGR_NOREPLY (-101)
#define _RESMGR_PTR(ctp, addr, len) (SETIOV((ctp)->iov, (addr), (len)), _RESMGR_NPARTS(1))

#define _IO_SET_READ_NBYTES(ctp, n) ((ctp)->status = (int)(n))
#define _IO_SET_WRITE_NBYTES(ctp, n) ((ctp)->status = (int)(n))

/* Attribute record of a path and open control block */
#define IOFUNC_ATTR_MTIME 0x1u
#define IOFUNC_ATTR_ATIME 0x2u
#define IOFUNC_ATTR_CTIME 0x4u

typedef struct _iofunc_attr {
    uint32_t flags;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    off_t nbytes;
    uint32_t count;          /* opens */
} iofunc_attr_t;

typedef struct _iofunc_ocb {
    iofunc_attr_t *attr;
    int32_t ioflag;          /* _IO_FLAG_RD | _IO_FLAG_WR */
    off_t offset;
} iofunc_ocb_t;

#ifndef RESMGR_HANDLE_T
#define RESMGR_HANDLE_T iofunc_attr_t
#endif
#ifndef RESMGR_OCB_T
#define RESMGR_OCB_T iofunc_ocb_t
#endif

struct _client_info;

typedef struct _resmgr_connect_funcs {
    unsigned nfuncs;
    int (*open)(resmgr_context_t *ctp, io_open_t *msg, RESMGR_HANDLE_T *handle, void *extra);
} resmgr_connect_funcs_t;

typedef struct _resmgr_io_funcs {
    unsigned nfuncs;
    int (*read)(resmgr_context_t *ctp, io_read_t *msg, RESMGR_OCB_T *ocb);
    int (*write)(resmgr_context_t *ctp, io_write_t *msg, RESMGR_OCB_T *ocb);
    int (*close_ocb)(resmgr_context_t *ctp, void *reserved, RESMGR_OCB_T *ocb);
    int (*devctl)(resmgr_context_t *ctp, io_devctl_t *msg, RESMGR_OCB_T *ocb);
} resmgr_io_funcs_t;

#define _RESMGR_CONNECT_NFUNCS 8
#define _RESMGR_IO_NFUNCS 33

typedef struct _resmgr_attr {
    unsigned flags;
    unsigned nparts_max;
    size_t msg_max_size;
} resmgr_attr_t;

enum _file_type { _FTYPE_ANY = 0, _FTYPE_FILE = 1 };

dispatch_t *dispatch_create(void);
/* Registers path; -1 with errno (EADDRINUSE when another live process serves it). */
int resmgr_attach(dispatch_t *dpp, resmgr_attr_t *attr, const char *path, enum _file_type file_type,
                  unsigned flags, const resmgr_connect_funcs_t *connect_funcs,
                  const resmgr_io_funcs_t *io_funcs, RESMGR_HANDLE_T *handle);
int resmgr_detach(dispatch_t *dpp, int id, unsigned flags);
dispatch_context_t *dispatch_context_alloc(dispatch_t *dpp);
void dispatch_context_free(dispatch_context_t *ctp);
/* Waits for the next message; NULL with errno on failure. */
dispatch_context_t *dispatch_block(dispatch_context_t *ctp);
int dispatch_handler(dispatch_context_t *ctp);
ssize_t resmgr_msgread(resmgr_context_t *ctp, void *msg, size_t size, size_t offset);

#ifdef __cplusplus
}
#endif

#endif
