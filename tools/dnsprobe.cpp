// dnsprobe: resolves and reverse-resolves the names it is given through
// the asynchronous resolver, and with -T answers A and PTR questions on
// UDP port 10053 with fixed data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "corvane/corvane.h"

namespace {

// Start_test_server binds this port. It is above 1023, so on a usual Unix system -T needs no root
// rights, which the standard DNS port 53 would.
constexpr uint16_t kTestServerPort = 10053;
constexpr const char *kTestServerAddress = "192.168.11.11";
constexpr const char *kTestServerPtrName = "dnsprobe.test";
constexpr int kTestServerTtl = 10;

// Set by -v. It sits at file level because dnsprobe_log_cb gets no user argument through which
// main could hand it over.
bool verbose = false;

// Names that come from the network may hold any byte; they are printed
// with the unprintable ones (and the escape itself) as \DDD, so a reply
// cannot write control sequences to the terminal.
void print_network_name(FILE *out, const char *name)
{
    // Read as unsigned, so bytes from 0x80 up compare greater than 0x7e and print as 128 to 255.
    // With a signed char they would turn negative.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        // The three digits are decimal: an ESC byte (27) becomes \027 and a backslash becomes
        // \092, so an escape in the output can't be confused with literal text.
        if (*p < 0x20 || *p > 0x7e || *p == '\\')
            std::fprintf(out, "\\%03u", *p);
        else
            std::fputc(*p, out);
    }
}

void dnsprobe_log_cb(int is_warning, const char *text)
{
    if (!is_warning && !verbose)
        return;
    std::fprintf(stderr, "%s: %s\n", is_warning ? "WARN" : "INFO", text);
}

void print_ipv4_addresses(const char *name, int count, const void *addresses)
{
    // The addresses lie packed, four bytes each in network order, so the bytes print left to right
    // without swapping: 192, 168, 11, 11 gives 192.168.11.11.
    const auto *bytes = static_cast<const unsigned char *>(addresses);
    for (int i = 0; i < count; ++i, bytes += 4) {
        char text[32];
        qvutil_snprintf(text, sizeof(text), "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
        std::printf("%s: %s\n", name, text);
    }
}

void print_ptr_names(const char *name, int count, void *addresses)
{
    // Unlike the packed IPv4 case, a PTR answer is an array of count string pointers.
    char **names = static_cast<char **>(addresses);
    for (int i = 0; i < count; ++i) {
        std::printf("%s: ", name);
        print_network_name(stdout, names[i]);
        std::putchar('\n');
    }
}

// Shared by forward and reverse lookups. The type decides what addresses points to: one string for
// a CNAME, packed IPv4 addresses for A, an array of strings for PTR. The arg is the name as typed
// on the command line, which labels the output.
void dnsprobe_lookup_cb(int result, char type, int count, int /*ttl*/, void *addresses, void *arg)
{
    const char *name = static_cast<const char *>(arg);
    if (type == DNS_NAME_CNAME) {
        std::printf("%s: ", name);
        print_network_name(stdout, static_cast<const char *>(addresses));
        std::printf(" (CNAME)\n");
    }
    // A CNAME with a positive count prints nothing further here, as neither inner branch matches.
    // The result code is shown only when count is below 1.
    if (count >= 1) {
        if (type == DNS_IPv4_A)
            print_ipv4_addresses(name, count, addresses);
        else if (type == DNS_NAME_PTR)
            print_ptr_names(name, count, addresses);
    } else {
        std::printf("%s: No answer (%d)\n", name, result);
    }
    std::fflush(stdout);
}

// Takes ownership of res and frees it at the end. An error is printed first, and the null check
// then decides whether there is a list to walk.
void dnsprobe_getaddrinfo_cb(int result, struct addrinfo *res, void *arg)
{
    const char *name = static_cast<const char *>(arg);
    if (result != 0)
        std::printf("%s: %s\n", name, qvutil_gai_strerror(result));
    if (!res)
        return;
    // Only the first entry is consulted, since getaddrinfo puts the canonical name there. It comes
    // from the network, hence the escaping.
    if (res->ai_canonname) {
        std::printf("    %s ==> ", name);
        print_network_name(stdout, res->ai_canonname);
        std::putchar('\n');
    }
    int i = 0;
    for (const struct addrinfo *ai = res; ai; ai = ai->ai_next, ++i) {
        char text[128];
        const void *addr;
        if (ai->ai_family == AF_INET)
            addr = &reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr;
        else
            addr = &reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_addr;
        // A null result means the conversion failed; it must not reach printf's %s, so a question
        // mark is printed instead.
        const char *shown = qvutil_inet_ntop(ai->ai_family == AF_INET ? AF_INET : AF_INET6, addr,
                                             text, sizeof(text));
        std::printf("[%d] %s: %s\n", i, name, shown ? shown : "?");
    }
    // The canonical name and the socket addresses belong to this list, so it is freed only after
    // the last of them is printed.
    qvutil_freeaddrinfo(res);
}

// Adds at most one record to req and leaves sending to the caller. The asked name is not checked:
// each A question gets the same address and each PTR question the same host name. An AAAA
// question, type 28 in class 1, is logged as [28 1] and adds nothing.
void reply_to_question(struct qvdns_server_request *req, const struct qvdns_question *q)
{
    constexpr int kTypeA = 1, kTypePtr = 12, kClassIn = 1;
    if (q->type == kTypeA && q->dns_question_class == kClassIn) {
        std::printf(" -- replying for ");
        print_network_name(stdout, q->name);
        std::printf(" (A)\n");
        struct in_addr addr;
        // The text is a constant in valid dotted form, so the conversion can't fail. The result is
        // already in network order.
        inet_pton(AF_INET, kTestServerAddress, &addr);
        if (qvdns_server_request_append_a(req, q->name, 1, &addr, kTestServerTtl) < 0)
            std::printf("eeep, didn't work.\n");
    } else if (q->type == kTypePtr && q->dns_question_class == kClassIn) {
        std::printf(" -- replying for ");
        print_network_name(stdout, q->name);
        std::printf(" (PTR)\n");
        if (qvdns_server_request_append_ptr(req, nullptr, q->name, kTestServerPtrName,
                                            kTestServerTtl) < 0)
            std::printf("ugh, no luck");
    } else {
        std::printf(" -- skipping ");
        print_network_name(stdout, q->name);
        std::printf(" [%d %d]\n", q->type, q->dns_question_class);
    }
}

void dnsprobe_server_request_cb(struct qvdns_server_request *req, void * /*arg*/)
{
    // All questions are handled before the single reply goes out. A skipped question or a failed
    // append does not stop it from being sent.
    for (int i = 0; i < req->nquestions; ++i)
        reply_to_question(req, req->questions[i]);
    if (qvdns_server_request_send_reply(req, 0) < 0) {
        std::printf("eeek, couldn't send reply.\n");
        // The port keeps a request it could not answer; give it up.
        qvdns_server_request_discard(req);
    }
    // When stdout is a pipe or file it is block buffered, and without this flush the output could
    // stay unseen while the loop waits.
    std::fflush(stdout);
}

// 0, or 1 after reporting why the test server could not start.
int start_test_server(struct event_base *loop)
{
    qvutil_socket_t sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        std::perror("socket");
        return 1;
    }
    // The event loop runs on one thread, so a blocking read on this socket would stall the lookups
    // too.
    qvutil_make_socket_nonblocking(sock);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(kTestServerPort);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
        // Reported before close, which may overwrite errno.
        std::perror("bind");
        close(sock);
        return 1;
    }
    qvdns_server_port_open_udp(loop, sock, 0, dnsprobe_server_request_cb, nullptr);
    return 0;
}

// Only starts the query; the answer arrives in a callback once main dispatches the loop. The name
// is also the callback's argument, so it must outlive the query, as argv strings do. With reverse
// set, use_getaddrinfo has no effect.
void start_lookup(struct qvdns_base *base, char *name, bool reverse, bool use_getaddrinfo)
{
    if (reverse) {
        struct in_addr addr;
        // Only dotted IPv4 text yields 1, so a host name or an IPv6 address is skipped and the
        // remaining names still run.
        if (qvutil_inet_pton(AF_INET, name, &addr) != 1) {
            std::fprintf(stderr, "Skipping non-IP %s\n", name);
            return;
        }
        std::fprintf(stderr, "resolving %s...\n", name);
        qvdns_base_resolve_reverse(base, &addr, 0, dnsprobe_lookup_cb, name);
        return;
    }
    std::fprintf(stderr, "resolving (fwd) %s...\n", name);
    if (use_getaddrinfo) {
        struct addrinfo hints {};
        hints.ai_flags = QVUTIL_AI_CANONNAME;
        hints.ai_family = AF_UNSPEC;
        // Fixing the protocol keeps getaddrinfo from listing the same address once per socket
        // type.
        hints.ai_protocol = IPPROTO_TCP;
        qvdns_getaddrinfo_async(base, name, nullptr, &hints, dnsprobe_getaddrinfo_cb, name);
    } else {
        qvdns_base_lookup_ipv4(base, name, QVDNS_QUERY_REPORT_CNAME, dnsprobe_lookup_cb, name);
    }
}

int configure_nameservers(struct qvdns_base *base, const char *single_ns, const char *resolv_conf)
{
    constexpr int kNameserverClass = 2;
    // A server given with -s wins, and any -c file is then not read. Without either option the
    // path is null.
    if (single_ns)
        return qvdns_base_nameserver_add_text(base, single_ns);
    return qvdns_base_resolv_conf_load(base, kNameserverClass, resolv_conf);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "syntax: %s [-x] [-v] [-c resolv.conf] [-s ns] hostname\n", argv[0]);
        std::fprintf(stderr, "syntax: %s [-T]\n", argv[0]);
        return 1;
    }
    // A nameserver that resets a TCP connection must not end the program.
    std::signal(SIGPIPE, SIG_IGN);

    bool reverse = false, servertest = false, use_getaddrinfo = false;
    const char *resolv_conf = nullptr, *single_ns = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "xvc:Ts:g")) != -1) {
        switch (opt) {
        case 'x': reverse = true; break;
        case 'v': verbose = true; break;
        case 'c': resolv_conf = optarg; break;
        case 'T': servertest = true; break;
        case 's': single_ns = optarg; break;
        case 'g': use_getaddrinfo = true; break;
        default: std::fprintf(stderr, "Unknown option %c\n", opt); break;
        }
    }

    struct event_base *loop = event_base_new();
    struct qvdns_base *base = loop ? qvdns_base_new(loop, QVDNS_BASE_IDLE_SUSPEND) : nullptr;
    if (!base) {
        std::fprintf(stderr, "Couldn't create the event loop and resolver\n");
        if (loop)
            event_base_free(loop);
        return 1;
    }
    qvdns_log_hook_set(dnsprobe_log_cb);

    int status = 0;
    // With -T alone, optind equals argc and no nameservers are configured. With -T and names, both
    // parts run on the same loop. If the server fails to start, the nameserver step is not tried.
    if (servertest && start_test_server(loop) != 0) {
        status = 1;
    } else if (optind < argc && configure_nameservers(base, single_ns, resolv_conf) != 0) {
        std::fprintf(stderr, "Couldn't configure nameservers\n");
        status = 1;
    }
    if (status != 0) {
        // The resolver was built on the loop, so it is destroyed first, here and at the normal
        // end.
        qvdns_base_destroy(base, 1);
        event_base_free(loop);
        return status;
    }

    std::printf("QVUTIL_AI_CANONNAME in example = %d\n", QVUTIL_AI_CANONNAME);
    for (int i = optind; i < argc; ++i)
        start_lookup(base, argv[i], reverse, use_getaddrinfo);

    std::fflush(stdout);
    // Lookup and server callbacks run inside this call, which returns when no events are left to
    // wait for. Failed lookups are only printed, so the exit status is still 0.
    event_base_dispatch(loop);
    qvdns_base_destroy(base, 1);
    event_base_free(loop);
    return 0;
}
