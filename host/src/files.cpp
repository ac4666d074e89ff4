// Files the library opens by their target path name: a station configuration
// named "/home/xml/..." is read from under the host root when it is there (see
// fiphost_file_path). The library is linked with --wrap=xmlReadFile
// (cmake/Platform.cmake, kind LIBRARY), so the XML reader's calls land here;
// the binary reader opens its file with open(), which the client maps alike.
#include "fiphost/root.h"

#include <libxml/parser.h>
#include <limits.h>

extern "C" {

xmlDocPtr __real_xmlReadFile(const char *url, const char *encoding, int options);

xmlDocPtr __wrap_xmlReadFile(const char *url, const char *encoding, int options)
{
    char mapped[PATH_MAX];
    return __real_xmlReadFile(fiphost_file_path(url, mapped, sizeof mapped), encoding, options);
}

}  // extern "C"
