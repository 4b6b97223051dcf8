/*
 * Apache httpd code shared by mod_vigilcl and mod_portcullis (see vigil_apache.h).
 */

#include "vigil_apache.h"

#include <limits.h>
#include <string.h>
#include <sys/un.h>

#include "apr_strings.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"

#ifndef VIGIL_APACHE_MODULE
#error "VIGIL_APACHE_MODULE must name the module this file is compiled into"
#endif

/* One more expansion step, so that the module's name replaces VIGIL_APACHE_MODULE before the
 * logging macro pastes "_module" to it. */
#define VIGIL_APACHE_USE_MODULE(name)  APLOG_USE_MODULE(name)
VIGIL_APACHE_USE_MODULE(VIGIL_APACHE_MODULE);


/*
 * Lines that a daemon which is down would repeat on every request are sampled as the daemon
 * samples its own connection errors: per message, within a window of ten minutes that starts
 * with the first line, the 1st, the 2nd, then every 100th (102nd, 202nd, ...). A message is
 * its format, the socket path and the error, not the request's id, so that one flood never
 * hides a different failure. One table per process, lock-free: a flood costs a hash and two
 * atomic operations per line.
 */
#define VIGIL_APACHE_SAMPLE_BUCKETS  4096
#define VIGIL_APACHE_SAMPLE_FIRST    2
#define VIGIL_APACHE_SAMPLE_EVERY    100
#define VIGIL_APACHE_SAMPLE_WINDOW   apr_time_from_sec(600)

typedef struct {
    apr_time_t    reset_at;
    apr_uint64_t  count;
} vigil_apache_sample_counter_t;

static vigil_apache_sample_counter_t  vigil_apache_samples[VIGIL_APACHE_SAMPLE_BUCKETS];


static apr_uint32_t
vigil_apache_fnv1a(apr_uint32_t h, const void *data, apr_size_t len)
{
    const unsigned char  *p = data;

    while (len--) {
        h = (h ^ *p++) * 0x01000193u;
    }

    return h;
}


static int
vigil_apache_sampled(const char *format, const char *path, apr_status_t rv)
{
    vigil_apache_sample_counter_t  *c;
    apr_uint32_t                    h;
    apr_time_t                      now, reset_at;
    apr_uint64_t                    n;

    h = vigil_apache_fnv1a(0x811C9DC5u, format, strlen(format));
    h = vigil_apache_fnv1a(h, path, strlen(path));
    h = vigil_apache_fnv1a(h, &rv, sizeof(rv));
    c = &vigil_apache_samples[h & (VIGIL_APACHE_SAMPLE_BUCKETS - 1)];

    now = apr_time_now();
    reset_at = __atomic_load_n(&c->reset_at, __ATOMIC_ACQUIRE);
    if (now >= reset_at
        && __atomic_compare_exchange_n(&c->reset_at, &reset_at, now + VIGIL_APACHE_SAMPLE_WINDOW,
                                       0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    {
        __atomic_store_n(&c->count, 1, __ATOMIC_RELEASE);
        n = 1;
    } else {
        n = __atomic_add_fetch(&c->count, 1, __ATOMIC_ACQ_REL);
    }

    return n <= VIGIL_APACHE_SAMPLE_FIRST
           || (n - VIGIL_APACHE_SAMPLE_FIRST) % VIGIL_APACHE_SAMPLE_EVERY == 0;
}


/*
 * ap_log_rerror of a line about the daemon's socket path that the sampler above admits; fmt
 * must be the call's constant format.
 */
#define vigil_apache_log_sampled(r, level, status, path, fmt, ...)            \
    do {                                                                      \
        if (APLOG_R_IS_LEVEL(r, level)                                        \
            && vigil_apache_sampled(fmt, path, status))                       \
        {                                                                     \
            ap_log_rerror(APLOG_MARK, level, status, r, fmt, __VA_ARGS__);    \
        }                                                                     \
    } while (0)


vigil_apache_server_conf_t *
vigil_apache_server_conf_create(apr_pool_t *p)
{
    return apr_pcalloc(p, sizeof(vigil_apache_server_conf_t));
}


void *
vigil_apache_server_conf_merge(apr_pool_t *p, void *base, void *add)
{
    vigil_apache_server_conf_t  *b = base, *a = add, *conf;

    conf = vigil_apache_server_conf_create(p);
    memcpy(conf, a->socket_path[0] != '\0' ? a : b, sizeof(*conf));

    return conf;
}


void
vigil_apache_server_conf_set_path(vigil_apache_server_conf_t *conf, const char *path)
{
    apr_cpystrn(conf->socket_path, path, sizeof(conf->socket_path));
}


int
vigil_apache_append_header(ProtobufCAllocator *allocator, const char *name, const char *value,
    Waf__Header **headers, size_t *count)
{
    Waf__Header  *h;

    /* The texts stay where Apache keeps them: the request outlives the message. */
    h = allocator->alloc(allocator->allocator_data, sizeof(Waf__Header));
    if (h == NULL) {
        return -1;
    }
    waf__header__init(h);
    h->key = (char *) name;
    h->value = (char *) value;

    headers[(*count)++] = h;

    return 0;
}


int
vigil_apache_append_table(ProtobufCAllocator *allocator, const apr_table_t *table,
    Waf__Header **headers, size_t *count)
{
    const apr_array_header_t  *arr = apr_table_elts(table);
    const apr_table_entry_t   *e = (const apr_table_entry_t *) arr->elts;
    int                        i;

    for (i = 0; i < arr->nelts; i++) {
        if (e[i].key == NULL) {
            continue;
        }
        if (vigil_apache_append_header(allocator, e[i].key, e[i].val, headers, count) != 0) {
            return -1;
        }
    }

    return 0;
}


const char *
vigil_apache_decoded_uri(request_rec *r, apr_pool_t *pool)
{
    char  *uri;

    if (r->uri == NULL || strchr(r->uri, '%') == NULL) {
        return r->uri;
    }

    uri = apr_pstrdup(pool, r->uri);
    /* Refusals (%2F, %00) leave those escapes in place and decode the rest. */
    (void) ap_unescape_url_keep2f(uri, 0);

    return uri;
}


int
vigil_apache_request_fill(request_rec *r, ProtobufCAllocator *allocator,
    Waf__RequestPhase *msg, const char *uri)
{
    conn_rec  *c = r->connection;
    size_t     n;

    msg->server_name = (char *) ap_get_server_name(r);
    msg->client_address = c->client_ip;
    msg->client_port = c->client_addr != NULL ? c->client_addr->port : 0;
    msg->server_address = c->local_ip;
    msg->server_port = c->local_addr != NULL ? c->local_addr->port : 0;
    msg->http_version = (char *) r->protocol;
    msg->method = (char *) r->method;
    msg->unparsed_uri = r->unparsed_uri;
    msg->scheme = (char *) ap_http_scheme(r);
    msg->real_ip = r->useragent_ip;
    msg->uri = (char *) uri;
    /* Absent (NULL) when Apache has no host name for the request. */
    msg->request_host = (char *) r->hostname;

    n = (size_t) apr_table_elts(r->headers_in)->nelts;
    msg->headers = allocator->alloc(allocator->allocator_data, (n + 1) * sizeof(Waf__Header *));
    if (msg->headers == NULL) {
        return -1;
    }
    msg->n_headers = 0;

    return vigil_apache_append_table(allocator, r->headers_in, msg->headers, &msg->n_headers);
}


apr_socket_t *
vigil_apache_connect(request_rec *r, apr_pool_t *pool, const char *path, const char *prefix,
    apr_interval_time_t timeout)
{
    apr_socket_t    *sock = NULL;
    apr_sockaddr_t  *sa = NULL;
    apr_status_t     rv;

    /* Every line here repeats on each request for as long as its cause lasts: sampled. */
    rv = apr_socket_create(&sock, APR_UNIX, SOCK_STREAM, 0, pool);
    if (rv != APR_SUCCESS) {
        vigil_apache_log_sampled(r, APLOG_ERR, rv, path, "%sUnable to create socket.",
                                 prefix);
        return NULL;
    }

    rv = apr_socket_opt_set(sock, APR_SO_NONBLOCK, 1);
    if (rv != APR_SUCCESS) {
        vigil_apache_log_sampled(r, APLOG_ERR, rv, path, "%sUnable to make socket nonblocking.",
                                 prefix);
        goto failed;
    }

    /* A path that does not fit a socket address would name another file once cut. */
    if (strlen(path) >= sizeof(((struct sockaddr_un *) 0)->sun_path)) {
        rv = APR_ENAMETOOLONG;
    } else {
        rv = apr_sockaddr_info_get(&sa, path, APR_UNIX, 0, 0, pool);
    }
    if (rv != APR_SUCCESS) {
        vigil_apache_log_sampled(r, APLOG_ERR, rv, path, "%sUnable to get socket address.",
                                 prefix);
        goto failed;
    }

    rv = apr_socket_connect(sock, sa);
    if (rv != APR_SUCCESS) {
        vigil_apache_log_sampled(r, APLOG_ERR, rv, path, "%sUnable to connect to address '%s'.",
                                 prefix, path);
        goto failed;
    }

    rv = apr_socket_timeout_set(sock, timeout);
    if (rv != APR_SUCCESS) {
        vigil_apache_log_sampled(r, APLOG_ERR, rv, path, "%sUnable to set socket timeout.",
                                 prefix);
        goto failed;
    }

    return sock;

failed:
    vigil_apache_close(r, sock, prefix);
    return NULL;
}


apr_status_t
vigil_apache_transfer(apr_socket_t *sock, int sending, char *buffer, apr_size_t length,
    apr_size_t *done, apr_time_t deadline)
{
    apr_interval_time_t  left;
    apr_size_t           n;
    apr_status_t         rv;

    while (*done < length) {
        left = deadline - apr_time_now();
        if (left <= 0) {
            return APR_TIMEUP;
        }
        apr_socket_timeout_set(sock, left);
        n = length - *done;
        rv = sending ? apr_socket_send(sock, buffer + *done, &n)
                     : apr_socket_recv(sock, buffer + *done, &n);
        *done += n;
        if (rv != APR_SUCCESS) {
            return rv;
        }
    }

    return APR_SUCCESS;
}


int
vigil_apache_is_timeout(apr_status_t rv)
{
    return APR_STATUS_IS_TIMEUP(rv) || APR_STATUS_IS_EAGAIN(rv);
}


void
vigil_apache_close(request_rec *r, apr_socket_t *sock, const char *prefix)
{
    apr_status_t  rv;

    rv = apr_socket_close(sock);
    if (rv != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r, "%sUnable to close socket.", prefix);
    }
}


void
vigil_apache_merge_headers(request_rec *r, const Waf__Response *reply, apr_table_t *table,
    int level, const char *prefix)
{
    size_t  i;

    for (i = 0; i < reply->n_headers; i++) {
        const Waf__Header  *h = reply->headers[i];

        if (h == NULL || h->key == NULL) {
            continue;
        }
        if (h->value == NULL || vigil_waf_has_crlf(h->value)) {
            ap_log_rerror(APLOG_MARK, level, 0, r,
                          "%sDropping vigild header '%s' with CR/LF in value.", prefix, h->key);
            continue;
        }
        apr_table_set(table, h->key, h->value);
    }
}


apr_size_t
vigil_apache_write(request_rec *r, const char *data, apr_size_t len)
{
    apr_size_t  written = 0;
    int         piece, n;

    while (written < len) {
        piece = len - written > INT_MAX ? INT_MAX : (int) (len - written);
        n = ap_rwrite(data + written, piece, r);
        if (n != piece) {
            if (n > 0) {
                written += (apr_size_t) n;
            }
            break;
        }
        written += (apr_size_t) n;
    }

    return written;
}
