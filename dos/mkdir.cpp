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
    // Whatever stands there, in whatever case: what the directory holds is
    // as the look found it (its watch's events taken in, or read afresh).
    if (!match(*p.dir, p.name).empty()) {
        errno = EEXIST;
        return -1;
    }
    if (::mkdirat(p.dir->fd, p.name.c_str(), 0777) != 0) return -1;
    added(*p.dir, p.name);
    return 0;
}
