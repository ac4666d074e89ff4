/* The host root under which the target's path names live (FIP_HOST_ROOT). */
#ifndef FIPHOST_ROOT_H
#define FIPHOST_ROOT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The root directory: FIP_HOST_ROOT; unset, /run/fip-host for root and
 * $XDG_RUNTIME_DIR/fip-host otherwise. 0, or ENOENT when none can be chosen. */
int fiphost_root(char *out, size_t size);
/* The socket that stands for the target path (for example "/dev/fip"): the root
 * followed by the path. 0, ENOENT (no root) or ENAMETOOLONG (longer than a
 * Unix-domain socket address can hold). */
int fiphost_socket_path(const char *path, char *out, size_t size);
/* The host file that stands for a file of the target's configuration tree
 * (a path beginning with "/home/", for example "/home/xml/sta0_worldfip_2M5.xml"):
 * the root followed by the path when a regular file exists there. Any other
 * path, and a "/home/" path with no such file (or no root), stands for itself.
 * The result is path or out. Both configuration readers and the microcode file
 * loader of libtarnova open their files through this mapping (docs/host.md). */
const char *fiphost_file_path(const char *path, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
