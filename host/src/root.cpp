// The host root of the target's path names.
#include "fiphost/root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Maps the target's absolute path names to places under a host root directory. The root comes from
// FIP_HOST_ROOT, else a fixed directory for effective uid 0, else XDG_RUNTIME_DIR. Socket paths
// report failures as errno values, while file paths fall back to the caller's own string.
extern "C" int fiphost_root(char *out, size_t size)
{
    const char *root = getenv("FIP_HOST_ROOT");
    int n;
    if (root != nullptr && root[0] != '\0') {
        n = snprintf(out, size, "%s", root);
    } else if (geteuid() == 0) {
        n = snprintf(out, size, "/run/fip-host");
    } else {
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || runtime[0] == '\0')
            return ENOENT;
        n = snprintf(out, size, "%s/fip-host", runtime);
    }
    // snprintf returns the length it needed, so a result equal to size already means the text was
    // cut.
    if (n < 0 || static_cast<size_t>(n) >= size)
        return ENAMETOOLONG;
    // A trailing slash would double the separator in front of the path.
    while (n > 1 && out[n - 1] == '/')
        out[--n] = '\0';
    return 0;
}

extern "C" int fiphost_socket_path(const char *path, char *out, size_t size)
{
    char root[sizeof(sockaddr_un::sun_path) + 1];
    int rc = fiphost_root(root, sizeof root);
    if (rc != 0)
        return rc;
    if (path == nullptr || path[0] != '/')
        return EINVAL;
    int n = snprintf(out, size, "%s%s", root, path);
    // The address limit holds even for a larger out: with a 108-byte sun_path, 107 characters pass
    // and 108 fail.
    if (n < 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) >= sizeof(sockaddr_un::sun_path))
        return ENAMETOOLONG;
    return 0;
}

extern "C" const char *fiphost_file_path(const char *path, char *out, size_t size)
{
    // Only the target's configuration tree lives under the root.
    static const char kTree[] = "/home/";
    if (path == nullptr || strncmp(path, kTree, sizeof kTree - 1) != 0 || out == nullptr || size == 0)
        return path;
    char root[4096];
    if (fiphost_root(root, sizeof root) != 0)
        return path;
    int n = snprintf(out, size, "%s%s", root, path);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return path;
    struct stat st;
    // Missing files and directories keep their original name, though out has already been
    // overwritten by then.
    if (stat(out, &st) != 0 || !S_ISREG(st.st_mode))
        return path;
    return out;
}
