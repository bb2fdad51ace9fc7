/*
 * Folds errno values into the library's smaller set of results with one stateless switch, so
 * several causes share an answer and the exact number is lost to the caller.
 */
#include "platform/error.h"

#include <cerrno>

aErr orvex::plat::fromErrno(int err) {
    switch (err) {
        case 0: return aErrNone;
        case ENOMEM: return aErrMemory;
        case EINVAL:
        case EBADF:
        case EFAULT: return aErrParam;
        case ENOENT:
        case ENXIO:
        case ENODEV: return aErrNotFound;
        case ENAMETOOLONG: return aErrFileNameLength;
        case EBUSY: return aErrBusy;
        case EACCES:
        case EPERM:
        case EROFS: return aErrPermission;
        case EAGAIN: return aErrNotReady;
        case ERANGE:
        case EOVERFLOW: return aErrRange;
        case ETIMEDOUT: return aErrTimeout;
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
        case EPIPE:
        case EHOSTUNREACH:
        case ENETUNREACH: return aErrConnection;
        case EEXIST: return aErrDuplicate;
        case ENOSPC: return aErrMedia;
        // EINTR also lands here, so a caller that retries interrupted calls must test errno before
        // mapping it.
        default: return aErrIO;
    }
}
