/* Preloaded into a program under test: a kernel that gives no random bytes
 * (getrandom fails as on a kernel without the call). */
#define _GNU_SOURCE
#include <errno.h>
#include <sys/types.h>

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    (void)buffer;
    (void)length;
    (void)flags;
    errno = ENOSYS;
    return -1;
}
