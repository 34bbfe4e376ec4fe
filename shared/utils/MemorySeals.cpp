#include "shared/utils/MemorySeals.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "logging/Logger.h"

namespace qv::ipc {

namespace {

bool HasShrinkSeal(int fd) {
    const int seals = fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & F_SEAL_SHRINK) != 0;
}

}  // namespace

bool SealAgainstShrinking(int fd) {
    return HasShrinkSeal(fd) || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) == 0;
}

bool CheckCannotShrink(int fd, const char* what) {
    if (HasShrinkSeal(fd)) {
        return true;
    }
    // Objects that take no seals and are no regular file (a GPU driver's buffer) cannot be truncated by anyone.
    struct stat status {};
    if (fstat(fd, &status) == 0 && !S_ISREG(status.st_mode)) {
        return true;
    }
    QV_LOG_ERROR("Refusing %s: its owner could shrink it (not sealed against shrinking)", what);
    return false;
}

}  // namespace qv::ipc
