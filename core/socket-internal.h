// Descriptor helpers the library uses instead of the raw socket calls.
#ifndef CORVANE_CORE_SOCKET_INTERNAL_H_
#define CORVANE_CORE_SOCKET_INTERNAL_H_

#include <sys/socket.h>
#include <unistd.h>

#include "corvane/util.h"

// socket(); SOCK_NONBLOCK and SOCK_CLOEXEC in the type are honoured even
// where the kernel refuses them there. The descriptor or -1.
qvutil_socket_t qvutil_socket_(int domain, int type, int protocol);
// accept4(); the new descriptor or -1.
qvutil_socket_t qvutil_accept4_(qvutil_socket_t sockfd, struct sockaddr *addr,
                                socklen_t *addrlen, int flags);
// A non-blocking, close-on-exec pipe (or AF_UNIX pair) for internal
// wake-ups. 0, or -1 with both entries set to -1.
int qvutil_make_internal_pipe_(qvutil_socket_t fd[2]);
// eventfd() with EFD_NONBLOCK / EFD_CLOEXEC honoured; the descriptor or -1.
qvutil_socket_t qvutil_eventfd_(unsigned initval, int flags);

// Closes *fd unless it is -1 and marks it closed, so that a later release
// cannot close the same number again once something else reuses it.
inline void qvutil_close_and_forget_(qvutil_socket_t *fd)
{
    if (*fd != -1)
        close(*fd);
    *fd = -1;
}

// Starts a non-blocking connect. A negative *fd_ptr makes a new stream
// socket (stored in *fd_ptr); a caller's descriptor is never closed.
// 1 connected, 0 in progress, 2 refused at once (socket kept), -1 error
// (a socket made here is closed and *fd_ptr becomes -1).
int qvutil_socket_connect_(qvutil_socket_t *fd_ptr, const struct sockaddr *sa, int socklen);
// 1 connected, 0 still in progress, -1 failed with errno set to the
// socket's own error.
int qvutil_socket_finished_connecting_(qvutil_socket_t fd);

// Set exactly O_NONBLOCK / FD_CLOEXEC without reading the flags first:
// only for descriptors created a moment ago. 0, or -1 with a warning.
int qvutil_fast_socket_nonblocking(qvutil_socket_t fd);
int qvutil_fast_socket_close_on_exec(qvutil_socket_t fd);

// A connected pair built from TCP over 127.0.0.1 (family AF_INET or
// AF_UNIX, protocol 0). 0, or -1 with errno set.
int qvutil_loopback_socketpair_(int family, int type, int protocol, qvutil_socket_t fd[2]);

#endif
