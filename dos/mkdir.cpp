// Directory creation on the DOS drive: a name resolved as every written
// name is, refused where anything stands at it in any case.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "dos/dos.h"
#include "dos/internal.h"

using namespace dosfs;

int dos_mkdir(const char* name) {
    write_watch();
    Place p;
    if (!resolve(name, &p)) return -1;
    // Whatever stands there, in whatever case, unless it has gone since the
    // directory was read.
    for (std::string there; !(there = match(*p.dir, p.name)).empty();) {
        struct stat st;
        if (::fstatat(p.dir->fd, there.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
            errno = EEXIST;
            return -1;
        }
        removed(*p.dir, there);
    }
    if (::mkdirat(p.dir->fd, p.name.c_str(), 0777) != 0) return -1;
    added(*p.dir, p.name);
    return 0;
}
