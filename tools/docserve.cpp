// docserve: serves one directory over HTTP (TCP or a local socket) and
// prints every request that is not a plain GET of a document.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvane/corvane.h"

namespace {

// Serves the files and directories under one root over HTTP and prints what other requests carry.
// The options are filled once from the command line, completed with the root descriptor in main,
// and handed by pointer to the request callback, so they must outlive the server. A GET flows from
// URI parsing through percent-decoding to an open beneath the root, then becomes either file
// contents or a generated listing. Other methods, and the /dump path, are echoed to the standard
// output instead. Setup runs in a fixed order: root, event base, HTTP server, listener, signal
// event; then the loop runs until SIGINT breaks it.
struct options {
    int port;
    int iocp;
    int verbose;
    // Zero means the option was not given, and serve then leaves the library's own limit alone.
    int max_body_size;
    int unlink;
    // When set, this wins over bind_addr and port, which are then not looked at.
    const char *unixsock;
    const char *bind_addr;
    const char *docroot;
    int docroot_fd;  // the root opened once; every path is resolved beneath it
};

constexpr const char *kUsage =
    "Syntax: %s [ OPTS ] <docroot>\n"
    " -p      - port\n"
    " -U      - bind to unix socket\n"
    " -H      - address to bind (default: 0.0.0.0)\n"
    " -u      - unlink unix socket before bind\n"
    " -I      - IOCP\n"
    " -m      - max body size\n"
    " -v      - verbosity, enables corvane debug logging too\n";

[[noreturn]] void print_usage(const char *program, int status)
{
    std::printf(kUsage, program);
    std::exit(status);
}

struct content_type_entry {
    const char *extension;
    const char *type;
};

constexpr content_type_entry kContentTypes[] = {
    {"txt", "text/plain"},      {"c", "text/plain"},       {"h", "text/plain"},
    {"html", "text/html"},      {"htm", "text/htm"},       {"css", "text/css"},
    {"gif", "image/gif"},       {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},
    {"png", "image/png"},       {"pdf", "application/pdf"}, {"ps", "application/postscript"},
};

// Goes by the text after the last dot, ignoring case, so "a/INDEX.HTML" gives text/html. The
// result is a static string that nobody frees.
const char *guess_content_type(const char *path)
{
    const char *dot = std::strrchr(path, '.');
    // A slash after the last dot means the dot belongs to a directory: "/v1.2/readme" has no
    // extension, although strrchr finds ".2/readme".
    if (!dot || std::strchr(dot + 1, '/'))
        return "application/misc";
    for (const content_type_entry &entry : kContentTypes) {
        if (qvutil_ascii_strcasecmp(entry.extension, dot + 1) == 0)
            return entry.type;
    }
    return "application/misc";
}

// The position of a name in the table is the bit number of its method, so the order matters: 8 is
// 1 << 3 and gives "PUT". A value that is not exactly one of these bits gives "unknown".
const char *method_name(uint32_t method)
{
    constexpr const char *kNames[] = {"GET", "POST", "HEAD", "PUT", "DELETE",
                                      "OPTIONS", "TRACE", "CONNECT", "PATCH"};
    for (unsigned bit = 0; bit < sizeof(kNames) / sizeof(kNames[0]); ++bit) {
        if (method == (1u << bit))
            return kNames[bit];
    }
    return "unknown";
}

// Serves /dump directly and also the non-GET requests that handle_document_request passes on. The
// argument goes unused, which is why serve can register it with a null one.
void handle_dump_request(struct qvhttp_request *req, void * /*arg*/)
{
    std::printf("Received a %s request for %s\nHeaders:\n", method_name(qvhttp_request_get_command(req)),
                qvhttp_request_get_uri(req));
    const struct qvhttp_header_list *headers = qvhttp_request_get_input_headers(req);
    for (const struct qvhttp_header *h = headers->first; h; h = h->link.next)
        std::printf("  %s: %s\n", h->key, h->value);

    std::puts("Input data: <<<");
    struct qvbuffer *body = qvhttp_request_get_input_buffer(req);
    // Removing bytes drains the buffer, so the length falls with each round and the body cannot be
    // read a second time afterwards.
    while (qvbuffer_get_length(body) > 0) {
        char chunk[128];
        int n = qvbuffer_remove(body, chunk, sizeof(chunk));
        // Without this exit a failing removal would leave the length above zero and the loop would
        // never end.
        if (n <= 0)
            break;
        // The chunk is not zero-terminated and may hold zero bytes, so it is written by count.
        std::fwrite(chunk, 1, static_cast<size_t>(n), stdout);
    }
    std::puts(">>>");
    qvhttp_send_reply(req, 200, "OK", nullptr);
}

// Opens path (relative to the root) without ever leaving the root, not
// even through a symbolic link, and without following a final one;
// non-blocking, so a FIFO cannot stall the server. -1 with errno set.
int open_beneath_root(int root_fd, const char *path)
{
    // RESOLVE_BENEATH rejects absolute paths, so "/a/b" must become "a/b". The bare "/" becomes
    // empty and is opened as "." below, which is the root itself.
    while (*path == '/')
        ++path;
    // The kernel refuses a nonzero mode when no file is being created, so the structure starts out
    // zeroed.
    struct open_how how {};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    // Symbolic links in the middle of a path still work as long as they resolve inside the root.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, root_fd, *path ? path : ".", &how, sizeof(how)));
}

// Appends text HTML-escaped; false when memory runs out.
bool add_escaped(struct qvbuffer *buf, const char *text)
{
    char *escaped = qvhttp_htmlescape(text);
    if (!escaped)
        return false;
    // The text goes through "%s" because a percent sign in it would otherwise be read as a format
    // directive.
    qvbuffer_add_printf(buf, "%s", escaped);
    std::free(escaped);
    return true;
}

// One list entry: the name percent-encoded in the link, HTML-escaped as
// text, so no name can inject markup.
bool add_listing_entry(struct qvbuffer *buf, const char *name)
{
    char *link = qvhttp_encode_uri(name);
    char *text = qvhttp_htmlescape(name);
    // Both copies are made before either is tested, so the two frees below serve success and
    // failure alike; freeing a null pointer does nothing.
    bool ok = link && text;
    if (ok)
        qvbuffer_add_printf(buf, "    <li><a href=\"%s\">%s</a>\n", link, text);
    std::free(link);
    std::free(text);
    return ok;
}

// The listing of an opened directory (which it takes over); false when
// it cannot be read.
bool add_directory_listing(struct qvbuffer *buf, int dir_fd, const char *decoded_path,
                           const char *path)
{
    DIR *dir = fdopendir(dir_fd);
    if (!dir) {
        // A failed fdopendir leaves the descriptor with its caller; after a successful one,
        // closedir releases it.
        close(dir_fd);
        return false;
    }
    size_t len = std::strlen(path);
    // The links are bare names resolved against the base. For "/docs" the base must be "/docs/",
    // or "a.txt" would lead to "/a.txt" instead of "/docs/a.txt".
    const char *trailing_slash = (len && path[len - 1] == '/') ? "" : "/";
    bool ok = true;
    qvbuffer_add_printf(buf, "<!DOCTYPE html>\n<html>\n <head>\n  <meta charset='utf-8'>\n  <title>");
    // Once one step fails, ok stays false and the later escapes and entries are skipped. The fixed
    // markup is still added, but the caller answers with an error instead of this buffer.
    ok = ok && add_escaped(buf, decoded_path);
    qvbuffer_add_printf(buf, "</title>\n  <base href='");
    // The base is a URL and so takes the path still percent-encoded, while the title and heading
    // show the decoded one.
    ok = ok && add_escaped(buf, path);
    qvbuffer_add_printf(buf, "%s'>\n </head>\n <body>\n  <h1>", trailing_slash);
    ok = ok && add_escaped(buf, decoded_path);
    qvbuffer_add_printf(buf, "</h1>\n  <ul>\n");
    for (struct dirent *ent; ok && (ent = readdir(dir)) != nullptr;)
        ok = add_listing_entry(buf, ent->d_name);
    qvbuffer_add_printf(buf, "</ul></body></html>\n");
    closedir(dir);
    return ok;
}

// Fills buf with the document at the decoded path and sets its type:
// false when it is not a regular file or directory beneath the root or
// cannot be read.
bool add_document(struct qvhttp_request *req, struct qvbuffer *buf, const options *o,
                  const char *decoded_path, const char *path)
{
    int fd = open_beneath_root(o->docroot_fd, decoded_path);
    if (fd < 0) {
        std::perror("open");
        return false;
    }
    struct stat st;
    // The type and size are asked of the opened descriptor, not of the path, so they describe the
    // very file that will be sent even if the name is replaced meanwhile.
    if (fstat(fd, &st) < 0) {
        std::perror("fstat");
        close(fd);
        return false;
    }
    struct qvhttp_header_list *out = qvhttp_request_get_output_headers(req);
    if (S_ISDIR(st.st_mode)) {
        // The listing takes the descriptor over on failure too, so this branch must not close it.
        if (!add_directory_listing(buf, fd, decoded_path, path))
            return false;
        qvhttp_add_header(out, "Content-Type", "text/html");
        return true;
    }
    // FIFOs, devices and sockets end here; the non-blocking open lets a FIFO get this far without
    // waiting for a writer.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    qvhttp_add_header(out, "Content-Type", guess_content_type(decoded_path));
    return qvbuffer_add_file(buf, fd, 0, st.st_size) == 0;
}

void handle_document_request(struct qvhttp_request *req, void *arg)
{
    const options *o = static_cast<const options *>(arg);
    if (qvhttp_request_get_command(req) != QVHTTP_REQ_GET) {
        handle_dump_request(req, arg);
        return;
    }
    const char *target = qvhttp_request_get_uri(req);
    std::printf("Got a GET request for <%s>\n", target);

    struct qvhttp_uri *uri = qvhttp_uri_parse(target);
    if (!uri) {
        std::puts("It's not a good URI. Sending BADREQUEST");
        qvhttp_send_error(req, 400, nullptr);
        return;
    }
    const char *path = qvhttp_uri_get_path(uri);
    if (!path || !*path)
        path = "/";
    // A decoded NUL is refused by the decoder, so the path cannot end early.
    char *decoded_path = qvhttp_uridecode(path, 0, nullptr);
    // Starts as null because the first test below can refuse the request before a buffer exists,
    // and the cleanup relies on that.
    struct qvbuffer *buf = nullptr;
    // The branches run in order and exactly one sends an answer. Two adjacent dots are refused
    // anywhere in the decoded path, so a file named "a..b" also gets 404. The test comes after
    // decoding so that "%2e%2e" is caught as well.
    if (!decoded_path || std::strstr(decoded_path, ".."))
        qvhttp_send_error(req, 404, nullptr);
    else if (!(buf = qvbuffer_new()))
        qvhttp_send_error(req, 503, nullptr);
    else if (!add_document(req, buf, o, decoded_path, path))
        qvhttp_send_error(req, 404, nullptr);
    else
        qvhttp_send_reply(req, 200, "OK", buf);
    if (buf)
        qvbuffer_free(buf);
    std::free(decoded_path);
    qvhttp_uri_free(uri);
}

void handle_terminate_signal(qvutil_socket_t sig, short /*events*/, void *arg)
{
    // Makes event_base_dispatch in serve return, so the normal teardown in main runs instead of
    // the process dying on the signal.
    event_base_loopbreak(static_cast<struct event_base *>(arg));
    std::fprintf(stderr, "Got %i, Terminating\n", static_cast<int>(sig));
}

// Removes what sits at path only when it is a socket, so -u can never
// delete a regular file given by mistake. 0, or -1 after reporting.
int unlink_old_socket(const char *path)
{
    struct stat st;
    // lstat judges the name itself: a symbolic link that points to a socket counts as a link and
    // is left in place.
    if (lstat(path, &st) < 0)
        return errno == ENOENT ? 0 : (std::perror(path), -1);
    // Returning 0 here leaves the decision to the later bind, which fails because the path is
    // taken.
    if (!S_ISSOCK(st.st_mode))
        return 0;
    // If the socket vanished since lstat, the path is free, which is all that was wanted.
    if (unlink(path) < 0 && errno != ENOENT) {
        std::perror(path);
        return -1;
    }
    return 0;
}

// The bound listener, or NULL after reporting.
struct qvhttp_bound_socket *bind_local_socket(struct qvhttp *http, struct event_base *base,
                                              const options *o)
{
    struct sockaddr_un sun {};
    // The comparison keeps room for the terminating zero that strcpy writes: with the 108 bytes
    // Linux gives sun_path, 107 characters fit and 108 are refused.
    if (std::strlen(o->unixsock) >= sizeof(sun.sun_path)) {
        std::fprintf(stderr, "socket path %s is too long. Exiting.\n", o->unixsock);
        return nullptr;
    }
    if (o->unlink && unlink_old_socket(o->unixsock) < 0)
        return nullptr;
    sun.sun_family = AF_UNIX;
    std::strcpy(sun.sun_path, o->unixsock);
    struct qvconnlistener *listener =
        qvconnlistener_new_bind(base, nullptr, nullptr, QVCONNLISTENER_OPT_CLOSE_ON_FREE, -1,
                                reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun));
    if (!listener) {
        std::perror("Cannot create listener");
        return nullptr;
    }
    // The server owns the listener from here on, also when it fails.
    struct qvhttp_bound_socket *bound = qvhttp_bind_listener(http, listener);
    if (!bound)
        std::fprintf(stderr, "couldn't bind to %s. Exiting.\n", o->unixsock);
    return bound;
}

// Binds as the options say and prints where it listens. 0, or -1 after
// reporting.
int bind_and_announce(struct qvhttp *http, struct event_base *base, const options *o)
{
    struct qvhttp_bound_socket *bound;
    if (o->unixsock) {
        if (!(bound = bind_local_socket(http, base, o)))
            return -1;
    } else if (!(bound = qvhttp_bind_socket_with_handle(http, o->bind_addr,
                                                         static_cast<uint16_t>(o->port)))) {
        std::fprintf(stderr, "couldn't bind to %s:%d. Exiting.\n", o->bind_addr ? o->bind_addr : "*",
                     o->port);
        return -1;
    }
    qvutil_socket_t fd = qvhttp_bound_socket_get_fd(bound);

    struct sockaddr_storage ss {};
    socklen_t socklen = sizeof(ss);
    // The address is read back from the socket because the options may not tell it: with port 0,
    // the default, the kernel picks the port.
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &socklen) < 0) {
        std::perror("getsockname() failed");
        return -1;
    }
    if (ss.ss_family == AF_UNIX) {
        std::printf("Listening on <%s>\n", reinterpret_cast<struct sockaddr_un *>(&ss)->sun_path);
        return 0;
    }
    const void *addr;
    int port;
    if (ss.ss_family == AF_INET) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
        addr = &sin->sin_addr;
        port = ntohs(sin->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        addr = &sin6->sin6_addr;
        port = ntohs(sin6->sin6_port);
    } else {
        std::fprintf(stderr, "Weird address family %d\n", ss.ss_family);
        return -1;
    }
    char text[128];
    if (!qvutil_inet_ntop(ss.ss_family, addr, text, sizeof(text))) {
        std::fprintf(stderr, "qvutil_inet_ntop failed\n");
        return -1;
    }
    std::printf("Listening on %s:%d\n", text, port);
    return 0;
}

options parse_options(int argc, char **argv)
{
    options o {};
    // Zero is a valid descriptor, so the zeroed structure alone would not say "not opened".
    o.docroot_fd = -1;
    int opt;
    while ((opt = getopt(argc, argv, "hp:U:m:uIvH:")) != -1) {
        switch (opt) {
        // print_usage does not return, so control cannot fall into the next case.
        case 'h': print_usage(argv[0], 0);
        case 'p': o.port = std::atoi(optarg); break;
        case 'U': o.unixsock = optarg; break;
        case 'u': o.unlink = 1; break;
        case 'I': o.iocp = 1; break;
        case 'm': o.max_body_size = std::atoi(optarg); break;
        case 'v': ++o.verbose; break;
        case 'H': o.bind_addr = optarg; break;
        default: std::fprintf(stderr, "Unknown option %c\n", opt); break;
        }
    }
    // Exactly one argument must remain after the options: for "docserve -p 80 dir", argc is 4 and
    // optind ends at 3.
    if (optind + 1 != argc)
        print_usage(argv[0], 1);
    o.docroot = argv[optind];
    return o;
}

// Registers the callbacks, binds, and runs until SIGINT: the exit status.
int serve(struct qvhttp *http, struct event_base *base, options *o)
{
    qvhttp_set_cb(http, "/dump", handle_dump_request, nullptr);
    qvhttp_set_generic_cb(http, handle_document_request, o);
    if (o->max_body_size)
        qvhttp_set_max_body_size(http, o->max_body_size);
    if (bind_and_announce(http, base, o) < 0)
        return 1;

    // A persistent event stays registered after it fires, so it needs no re-adding; it is freed
    // below, before main frees the base it belongs to.
    struct event *term = event_new(base, SIGINT, QV_SIGNAL | QV_PERSIST, handle_terminate_signal, base);
    if (!term || event_add(term, nullptr) < 0) {
        std::fprintf(stderr, "couldn't watch SIGINT. Exiting.\n");
        if (term)
            event_free(term);
        return 1;
    }
    event_base_dispatch(base);
    event_free(term);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    options o = parse_options(argc, argv);
    // Writing to a connection the client has closed would otherwise raise SIGPIPE and kill the
    // server; ignored, it shows up as a write error.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return 1;
    // Unbuffered output appears at once and in order even when it goes to a pipe or a file.
    setbuf(stdout, nullptr);
    setbuf(stderr, nullptr);

    // O_PATH yields a descriptor that serves only as the starting point for openat2, and
    // O_DIRECTORY makes a docroot that is a plain file fail here rather than at the first request.
    o.docroot_fd = open(o.docroot, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (o.docroot_fd < 0) {
        std::perror(o.docroot);
        return 1;
    }
    if (o.verbose || std::getenv("EVENT_DEBUG_LOGGING_ALL"))
        event_enable_debug_logging(0xffffffffu);  // every category

    struct event_config *cfg = event_config_new();
    struct event_base *base = cfg ? event_base_new_with_config(cfg) : nullptr;
    // The configuration is needed only while the base is created, so it is released whether or not
    // that worked.
    if (cfg)
        event_config_free(cfg);
    if (!base) {
        std::fprintf(stderr, "Couldn't create an event_base: exiting\n");
        return 1;
    }
    struct qvhttp *http = qvhttp_new(base);
    if (!http) {
        std::fprintf(stderr, "couldn't create qvhttp. Exiting.\n");
        event_base_free(base);
        return 1;
    }
    int status = serve(http, base, &o);
    // The server was created on the base and its callback uses the root descriptor, so it goes
    // first, then the base, then the descriptor.
    qvhttp_free(http);
    event_base_free(base);
    close(o.docroot_fd);
    return status;
}
