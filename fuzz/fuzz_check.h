// How a fuzz target reports a wrong result: one line naming the check,
// then abort(), so that libFuzzer keeps the input as a crash and the
// replay test fails.
#ifndef CORVANE_FUZZ_FUZZ_CHECK_H_
#define CORVANE_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzz_check_failed(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzz_check_failed(#cond, __FILE__, __LINE__))

#endif
