// Runs a table of scenario rows (the TLS stream scenarios of
// tlsstream-cases): each selected row in a child process of its own with a
// time limit, its set-up, function and clean-up; one line per row and a
// non-zero exit when any row failed.
//
//   test-scenarios [-v | -q] [--list] [--timeout SECONDS] [PATTERN...]
//
// A row runs when its name matches one of the glob patterns (all rows
// without any). -v shows every passed check and progress note, -q only
// failures.
#include <fnmatch.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/event.h"
#include "corvane/util.h"
#include "scenario_case.h"

namespace {

int verbosity = 1;
bool row_failed = false;

struct Options {
    bool list = false;
    unsigned timeout = 60;
    std::vector<const char *> patterns;
};

bool selected(const Options &opt, const char *name)
{
    if (opt.patterns.empty())
        return true;
    for (const char *p : opt.patterns)
        if (fnmatch(p, name, 0) == 0)
            return true;
    return false;
}

// The row's outcome inside this process: 0 when it passed.
int run_row(const scenario_case &row)
{
    void *data = row.setup ? row.setup->setup_fn(&row) : basic_test_setup(&row);
    if (!data) {
        printf("\n  FAIL %s: set-up failed", row.name);
        return 1;
    }
    row.fn(data);
    const int cleaned = row.setup ? row.setup->cleanup_fn(&row, data) : basic_test_cleanup(&row, data);
    if (!cleaned) {
        printf("\n  FAIL %s: clean-up failed", row.name);
        return 1;
    }
    return row_failed ? 1 : 0;
}

// Runs the row in a child that the time limit ends; true when it passed.
bool run_forked(const scenario_case &row, unsigned timeout)
{
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return false;
    }
    if (pid == 0) {
        alarm(timeout);
        const int status = run_row(row);
        fflush(stdout);
        // exit, not _exit: leak checkers report at exit.
        exit(status);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            perror("waitpid");
            return false;
        }
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        printf("\n  FAIL %s: %s", row.name, sig == SIGALRM ? "time limit reached" : strsignal(sig));
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool parse(int argc, char **argv, Options &opt)
{
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!strcmp(a, "-v") || !strcmp(a, "--verbose"))
            verbosity = 2;
        else if (!strcmp(a, "-q") || !strcmp(a, "--quiet"))
            verbosity = 0;
        else if (!strcmp(a, "--list"))
            opt.list = true;
        else if (!strcmp(a, "--timeout") && i + 1 < argc)
            opt.timeout = static_cast<unsigned>(atoi(argv[++i]));
        else if (a[0] == '-')
            return false;
        else
            opt.patterns.push_back(a);
    }
    return opt.timeout > 0;
}

}  // namespace

extern "C" {

int tinytest_get_verbosity_(void) { return verbosity; }

void tinytest_set_test_failed_(void) { row_failed = true; }

// A base, and a connected non-blocking socket pair when the row asks for
// one.
void *basic_test_setup(const scenario_case *row)
{
    auto *data = static_cast<scenario_data *>(calloc(1, sizeof(scenario_data)));
    if (!data)
        return nullptr;
    data->pair[0] = data->pair[1] = -1;
    if ((row->flags & SCENARIO_NEED_SOCKETPAIR) &&
        (qvutil_socketpair(AF_UNIX, SOCK_STREAM, 0, data->pair) < 0 ||
         qvutil_make_socket_nonblocking(data->pair[0]) < 0 ||
         qvutil_make_socket_nonblocking(data->pair[1]) < 0)) {
        basic_test_cleanup(row, data);
        return nullptr;
    }
    if ((row->flags & SCENARIO_NEED_BASE) && !(data->base = event_base_new())) {
        basic_test_cleanup(row, data);
        return nullptr;
    }
    data->setup_data = row->data;
    return data;
}

// The base first: freeing it finalizes the streams still on it. The pair's
// descriptors may have gone with a stream that owned them; closing them
// again only fails.
int basic_test_cleanup(const scenario_case *, void *arg)
{
    auto *data = static_cast<scenario_data *>(arg);
    if (data->base)
        event_base_free(data->base);
    for (int fd : data->pair)
        if (fd >= 0)
            close(fd);
    free(data);
    return 1;
}

}  // extern "C"

int main(int argc, char **argv)
{
    Options opt;
    if (!parse(argc, argv, opt)) {
        fprintf(stderr, "usage: %s [-v | -q] [--list] [--timeout SECONDS] [PATTERN...]\n", argv[0]);
        return 2;
    }
    init_ssl();
    int ran = 0, failed = 0;
    for (const scenario_case *row = openssl_testcases; row->name; ++row) {
        if (!selected(opt, row->name))
            continue;
        if (opt.list) {
            printf("%s\n", row->name);
            continue;
        }
        ++ran;
        printf("%s: ", row->name);
        row_failed = false;
        const bool ok = (row->flags & SCENARIO_FORK) ? run_forked(*row, opt.timeout) : run_row(*row) == 0;
        if (!ok)
            ++failed;
        printf("%s\n", ok ? (verbosity > 1 ? "\n  OK" : "OK") : "\n  [FAILED]");
    }
    if (opt.list)
        return 0;
    if (!ran) {
        fprintf(stderr, "no row matches\n");
        return 1;
    }
    printf("%d of %d rows failed\n", failed, ran);
    return failed ? 1 : 0;
}
