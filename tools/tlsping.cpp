// tlsping: a small TLS client over mbed TLS. It connects to a fixed HTTPS
// server with mbed TLS's blocking connect, runs the handshake through a TLS
// filter on the event loop, sends one GET request once the session is open
// and echoes what arrives, printing mbed TLS-style progress lines while it
// prepares. The loop returns once the server has closed the session.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/debug.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>

#include "corvane/bufferevent.h"
#include "corvane/bufferevent_mbedtls.h"
#include "corvane/dns.h"
#include "corvane/event.h"

// The module's callbacks, named for whoever links it.
extern "C" {
void my_debug(void *ctx, int level, const char *file, int line, const char *str);
void readcb(bufferevent *bev, void *arg);
void writecb(bufferevent *bev, void *arg);
void eventcb(bufferevent *bev, short events, void *arg);
}

#define TLSPING_SERVER "example.com"

namespace {

constexpr const char *kServer = TLSPING_SERVER;
constexpr const char *kPort = "443";
// The peer is verified against the system's trusted roots.
constexpr const char *kCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr int kDebugThreshold = 1;
constexpr size_t kReadBlock = 800;
constexpr int kReadsPerCallback = 10;
// The generator's personalisation, passed without its terminator.
constexpr unsigned char kPersonal[] = "tlsping-rng";

constexpr char kRequest[] =
    "GET / HTTP/1.1\r\n"
    "HOST: " TLSPING_SERVER "\r\n"
    "User-Agent: curl/7.65.1\r\n"
    "Connection: Keep-Alive\r\n"
    "\r\n";

void print_ok() { puts(" ok"); }

void report_last_error(int ret)
{
    char text[100];
    mbedtls_strerror(ret, text, sizeof text);
    printf("Last error was: %d - %s\n\n", ret, text);
}

// The mbed TLS objects main owns for the whole run.
struct Tls {
    mbedtls_net_context server_fd;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt cacert;
    mbedtls_ctr_drbg_context ctr_drbg;
    mbedtls_entropy_context entropy;
};

void tls_init(Tls &t)
{
    mbedtls_net_init(&t.server_fd);
    mbedtls_ssl_init(&t.ssl);
    mbedtls_ssl_config_init(&t.conf);
    mbedtls_x509_crt_init(&t.cacert);
    mbedtls_ctr_drbg_init(&t.ctr_drbg);
}

// Closes the socket too. The stream may have released the TLS context
// already; releasing a released context again does nothing.
void tls_free(Tls &t)
{
    mbedtls_net_free(&t.server_fd);
    mbedtls_x509_crt_free(&t.cacert);
    mbedtls_ssl_free(&t.ssl);
    mbedtls_ssl_config_free(&t.conf);
    mbedtls_ctr_drbg_free(&t.ctr_drbg);
    mbedtls_entropy_free(&t.entropy);
}

int seed_generator(Tls &t)
{
    printf("\n  . Seeding the random number generator...");
    fflush(stdout);
    mbedtls_entropy_init(&t.entropy);
    int ret = mbedtls_ctr_drbg_seed(&t.ctr_drbg, mbedtls_entropy_func, &t.entropy, kPersonal,
                                    sizeof kPersonal - 1);
    if (ret != 0) {
        printf(" failed\n  ! mbedtls_ctr_drbg_seed returned %d\n", ret);
        return ret;
    }
    print_ok();
    return 0;
}

int load_ca_certificates(Tls &t)
{
    printf("  . Loading the CA root certificate ...");
    fflush(stdout);
    int ret = mbedtls_x509_crt_parse_file(&t.cacert, kCaBundle);
    if (ret < 0) {
        printf(" failed\n  !  mbedtls_x509_crt_parse returned -0x%x\n\n", static_cast<unsigned>(-ret));
        return ret;
    }
    printf(" ok (%d skipped)\n", ret);
    return 0;
}

int connect_to_server(Tls &t)
{
    printf("  . Connecting to tcp/%s/%s...", kServer, kPort);
    fflush(stdout);
    int ret = mbedtls_net_connect(&t.server_fd, kServer, kPort, MBEDTLS_NET_PROTO_TCP);
    if (ret != 0) {
        printf(" failed\n  ! mbedtls_net_connect returned %d\n\n", ret);
        return ret;
    }
    print_ok();
    return 0;
}

int set_up_session(Tls &t)
{
    printf("  . Setting up the SSL/TLS structure...");
    fflush(stdout);
    int ret = mbedtls_ssl_config_defaults(&t.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        printf(" failed\n  ! mbedtls_ssl_config_defaults returned %d\n\n", ret);
        return ret;
    }
    print_ok();
    mbedtls_ssl_conf_authmode(&t.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&t.conf, &t.cacert, nullptr);
    mbedtls_ssl_conf_rng(&t.conf, mbedtls_ctr_drbg_random, &t.ctr_drbg);
    mbedtls_ssl_conf_dbg(&t.conf, my_debug, stdout);
    if ((ret = mbedtls_ssl_setup(&t.ssl, &t.conf)) != 0) {
        printf(" failed\n  ! mbedtls_ssl_setup returned %d\n\n", ret);
        return ret;
    }
    if ((ret = mbedtls_ssl_set_hostname(&t.ssl, kServer)) != 0) {
        printf(" failed\n  ! mbedtls_ssl_set_hostname returned %d\n\n", ret);
        return ret;
    }
    return 0;
}

int prepare(Tls &t)
{
    int ret;
    if ((ret = seed_generator(t)) != 0 || (ret = load_ca_certificates(t)) != 0 ||
        (ret = connect_to_server(t)) != 0 || (ret = set_up_session(t)) != 0)
        report_last_error(ret);
    return ret;
}

// The filter stream over the connected socket, which main closes itself.
bufferevent *open_stream(event_base *base, Tls &t)
{
    if (mbedtls_net_set_nonblock(&t.server_fd) != 0)
        return nullptr;
    bufferevent *under = bufferevent_socket_new(base, t.server_fd.fd, 0);
    if (!under)
        return nullptr;
    // With close-on-free the filter frees the socket stream when it goes.
    bufferevent *bev =
        bufferevent_mbedtls_filter_new(base, under, &t.ssl, BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
    if (!bev)
        bufferevent_free(under);
    return bev;
}

// Runs the request on a loop; 0 once the loop has run.
int run_loop(Tls &t)
{
    fflush(stdout);
    event_enable_debug_mode();
    event_base *base = event_base_new();
    if (!base) {
        fprintf(stderr, "tlsping: could not create the event loop\n");
        return 1;
    }
    // Nothing here looks a name up through it. It must not keep the loop
    // running once the session is over: idle it watches no socket, and
    // the event callback frees it with the stream (nameservers read from
    // the configuration may be watched all the same).
    qvdns_base *dns = qvdns_base_new(base, QVDNS_BASE_INITIALIZE_NAMESERVERS | QVDNS_BASE_IDLE_SUSPEND);
    if (dns)
        qvdns_base_set_option(dns, "randomize-case:", "0");
    int ret = 0;
    bufferevent *bev = open_stream(base, t);
    if (bev) {
        bufferevent_setcb(bev, readcb, writecb, eventcb, dns);
        bufferevent_enable(bev, QV_READ);
        event_base_loop(base, 0);
    } else {
        fprintf(stderr, "tlsping: could not create the TLS stream\n");
        if (dns)
            qvdns_base_destroy(dns, 0);
        ret = 1;
    }
    event_base_free(base);
    return ret;
}

}  // namespace

extern "C" {

void my_debug(void *ctx, int, const char *file, int line, const char *str)
{
    auto *out = static_cast<FILE *>(ctx);
    fprintf(out, "%s:%04d: %s", file, line, str);
    fflush(out);
}

void readcb(bufferevent *bev, void *)
{
    char buf[kReadBlock];
    for (int i = 0; i < kReadsPerCallback; ++i) {
        size_t n = bufferevent_read(bev, buf, sizeof buf);
        fprintf(stderr, "readcb %zu\n\n", n);
        if (n >= 2) {
            fwrite(buf, 1, n, stdout);
            fputc('\n', stdout);
            fflush(stdout);
        }
    }
}

void writecb(bufferevent *, void *) { fprintf(stderr, "writecb\n"); }

// arg: the DNS base to free with the stream, or none.
void eventcb(bufferevent *bev, short events, void *arg)
{
    fprintf(stderr, "\n---------------eventcb %d\n", events);
    if (events & BEV_WHAT_CONNECTED) {
        bufferevent_write(bev, kRequest, sizeof kRequest - 1);
        fprintf(stderr, "write request completely\n");
    } else if (events & (BEV_WHAT_EOF | BEV_WHAT_ERROR)) {
        fprintf(stderr, "closed\n");
        bufferevent_free(bev);
        if (arg)
            qvdns_base_destroy(static_cast<qvdns_base *>(arg), 0);
    }
}

}  // extern "C"

int main()
{
    Tls t;
    mbedtls_debug_set_threshold(kDebugThreshold);
    tls_init(t);
    int ret = prepare(t);
    if (ret == 0)
        ret = run_loop(t);
    tls_free(t);
    return ret;
}
