// The weak generator for load spreading and the secure one for DNS ids.
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "util-internal.h"

uint32_t qvutil_weak_random_seed_(qvutil_weakrand_state *state, uint32_t seed)
{
    if (seed == 0) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        seed = static_cast<uint32_t>(tv.tv_sec) + static_cast<uint32_t>(tv.tv_usec) +
               static_cast<uint32_t>(getpid());
    }
    state->seed = seed;
    return seed;
}

int32_t qvutil_weak_random_(qvutil_weakrand_state *state)
{
    state->seed = (state->seed * 1103515245u + 12345u) & 0x7fffffffu;
    return static_cast<int32_t>(state->seed);
}

int32_t qvutil_weak_random_range_(qvutil_weakrand_state *state, int32_t top)
{
    // Division keeps the high bits; the low bits of this generator are weak.
    int32_t divisor = 0x7fffffff / top;
    int32_t r;
    do {
        r = qvutil_weak_random_(state) / divisor;
    } while (r >= top);
    return r;
}

extern "C" int qvutil_secure_rng_init(void)
{
    (void)arc4random();
    return 0;
}

extern "C" void qvutil_secure_rng_get_bytes(void *buf, size_t n)
{
    arc4random_buf(buf, n);
}

extern "C" int qvutil_secure_rng_set_urandom_device_file(char * /*fname*/)
{
    return -1;
}

// Held in a volatile pointer so that clearing secrets is never optimised away.
static void *(*volatile qvutil_memset_fn)(void *, int, size_t) = memset;

void qvutil_memclear_(void *mem, size_t len)
{
    qvutil_memset_fn(mem, 0, len);
}

int qvutil_setup_global_locks(int /*enable_locks*/)
{
    return 0;
}

int qvutil_secure_rng_global_setup_locks_(int /*enable_locks*/)
{
    return 0;
}

void qvutil_free_secure_rng_globals_locks(void)
{
}

void qvutil_free_secure_rng_globals_(void)
{
    qvutil_free_secure_rng_globals_locks();
}

void qvutil_free_sock_err_globals(void)
{
}

void qvutil_free_globals_(void)
{
    qvutil_free_secure_rng_globals_();
    qvutil_free_sock_err_globals();
}
