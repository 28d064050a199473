// Environment access for unprivileged processes and whole-file reading.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "log-internal.h"
#include "mm-internal.h"
#include "util-internal.h"

// Tells whether the process runs with an effective user or group other than its real one, hides
// the environment from such a process, and reads whole files into memory. The reader opens through
// the close-on-exec helper, so programs started later do not inherit the descriptor, and passes
// one heap buffer to its caller, who then owns it.
int qvutil_is_setuid_or_setgid(void)
{
    return getuid() != geteuid() || getgid() != getegid();
}

const char *qvutil_getenv_(const char *name)
{
    // A privileged process must not let its caller's environment steer it.
    if (qvutil_is_setuid_or_setgid())
        return nullptr;
    return getenv(name);
}

int qvutil_open_close_on_exec_(const char *pathname, int flags, unsigned mode)
{
    int fd = open(pathname, flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0 || errno == EINVAL)
        return fd;
    fd = open(pathname, flags, static_cast<mode_t>(mode));
    if (fd < 0)
        return -1;
    // A descriptor that cannot be marked is closed and reported as a failure, not returned
    // unmarked.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int qvutil_read_file_(const char *filename, char **content_out, size_t *len_out, int /*is_binary*/)
{
    QV_ASSERT(content_out);
    QV_ASSERT(len_out);
    *content_out = nullptr;
    *len_out = 0;

    int fd = qvutil_open_close_on_exec_(filename, O_RDONLY, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    // Every failure after the open returns -2, so -1 means that the file could not be opened.
    if (fstat(fd, &st) < 0 || st.st_size < 0 || st.st_size == INT64_MAX) {
        close(fd);
        return -2;
    }
    auto size = static_cast<size_t>(st.st_size);
    auto *mem = static_cast<char *>(event_mm_malloc_(size + 1));
    if (!mem) {
        close(fd);
        return -2;
    }
    size_t read_so_far = 0;
    ssize_t r = 0;
    // A short read just continues the loop. An empty file skips it and yields a buffer holding
    // only the terminator.
    while (read_so_far < size) {
        r = read(fd, mem + read_so_far, size - read_so_far);
        if (r <= 0)
            break;
        read_so_far += static_cast<size_t>(r);
    }
    close(fd);
    if (r < 0) {
        event_mm_free_(mem);
        return -2;
    }
    // The file may have shrunk since fstat: keep only what was read.
    mem[read_so_far] = '\0';
    *len_out = read_so_far;
    *content_out = mem;
    return 0;
}
