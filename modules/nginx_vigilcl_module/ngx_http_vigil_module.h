/*
 * ngx_http_vigil_module: nginx connector of the kelvara-vigild web-application firewall.
 *
 * Requests that look dynamic are sent to the daemon over its WAF socket (one Unix stream
 * connection per request: a RequestPhase frame out, a Response frame back), the verdict is
 * applied, and for requests that pass a LogPhase frame follows from the log phase. The module
 * fails open: a daemon that cannot be reached, is late or answers garbage never blocks traffic.
 *
 * The module's files, by the request's path through nginx:
 *   ngx_http_vigil_module.c     directives, configuration, what is installed at start
 *   ngx_http_vigil_access.c     access phase: the decision to send, the request context
 *   ngx_http_vigil_body.c       the request body: read, handed to the daemon, removed
 *   ngx_http_vigil_exchange.c   connection to the daemon, the RequestPhase, the reply's bytes
 *   ngx_http_vigil_buf.c        the send and receive buffers
 *   ngx_http_vigil_verdict.c    the reply applied: pass, status, redirect, page
 *   ngx_http_vigil_filter.c     header filter (whitelisted-domain cookie), body filter (copy)
 *   ngx_http_vigil_log.c        log phase: the LogPhase frame
 *   ngx_http_vigil_variables.c  $access_check_* variables
 */

#ifndef NGX_HTTP_VIGIL_MODULE_H
#define NGX_HTTP_VIGIL_MODULE_H

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "vigil_ngx.h"
#include "vigil_waf.h"

#define NGX_HTTP_VIGIL_TIMEOUT       VIGIL_WAF_TIMEOUT_MS
#define NGX_HTTP_VIGIL_RX_SIZE       16384
#define NGX_HTTP_VIGIL_RX_MAX        64000
#define NGX_HTTP_VIGIL_COPY_SIZE     4096

/* Debug lines are written only when the error log's level is debug. */
#define ngx_http_vigil_debug(log, ...)                                        \
    ngx_log_error(NGX_LOG_DEBUG, log, 0, __VA_ARGS__)


/* The modules that hand requests to an application server (FastCGI, uwsgi, SCGI). */
#define NGX_HTTP_VIGIL_APP_MODULES   3

/* One such module as this configuration holds it. */
typedef struct {
    ngx_uint_t                   ctx_index;
    ngx_http_handler_pt          handler;     /* what its pass directive installs; NULL: unknown */
    const char                  *label;       /* for the log: "fcgi", "uwsgi", "scgi" */
} ngx_http_vigil_app_module_t;


typedef struct {
    ngx_pool_t                  *pool;
    ngx_log_t                   *log;
    ngx_flag_t                   process_request_body;
    struct sockaddr             *sockaddr;
    socklen_t                    socklen;
    ngx_str_t                    addr_name;
    ngx_flag_t                   enabled;
    ngx_str_t                    pass_uri;
    ngx_http_vigil_app_module_t  app_modules[NGX_HTTP_VIGIL_APP_MODULES];
    ngx_uint_t                   n_app_modules;
} ngx_http_vigil_main_conf_t;


typedef struct {
    ngx_flag_t                   enabled;
} ngx_http_vigil_loc_conf_t;


/* One checked request, in the request pool; kept by a pool clean-up entry as well. */
typedef struct {
    ngx_http_vigil_main_conf_t  *mcf;
    ngx_http_vigil_loc_conf_t   *lcf;
    ngx_pool_t                  *pool;
    ngx_log_t                   *log;
    ngx_connection_t            *peer;
    ngx_http_request_t          *request;
    ngx_uint_t                   id;
    ngx_buf_t                   *tx;
    ngx_buf_t                   *rx;
    u_char                      *body_file;
    ngx_chain_t                  page[2];
    size_t                       page_len;
    ngx_str_t                    filename;
    u_char                      *copy;
    size_t                       copied;
    size_t                       header_capacity;
    ngx_str_t                    location;
    ngx_str_t                    redirect_cookie;
    ngx_str_t                    wl_cookie;
    Waf__Response               *reply;
    ProtobufCAllocator           allocator;   /* protobuf-c over the request pool */
    ngx_msec_t                   deadline;    /* end of the whole exchange */

    unsigned                     started:1;
    unsigned                     done:1;
    unsigned                     failed:1;
    unsigned                     finalized:1;
    unsigned                     engine_off:1;
    unsigned                     unapplied:1;   /* a reply refused: passed, no log */
    unsigned                     header_sent:1; /* the response header went out */
    unsigned                     keepalive:1;   /* ... announcing a kept-alive connection */
    unsigned                     read_armed:1;
    unsigned                     write_armed:1;
    unsigned                     in_access:1;
    unsigned                     app:1;         /* nginx hands it to an application server */
} ngx_http_vigil_ctx_t;


extern ngx_module_t  ngx_http_vigil_module;


/* ngx_http_vigil_access.c */
ngx_int_t ngx_http_vigil_access_handler(ngx_http_request_t *r);
ngx_http_vigil_ctx_t *ngx_http_vigil_get_ctx(ngx_http_request_t *r);
void ngx_http_vigil_find_app_modules(ngx_conf_t *cf, ngx_http_vigil_main_conf_t *mcf);

/* ngx_http_vigil_body.c */
void ngx_http_vigil_body_handler(ngx_http_request_t *r);
ngx_int_t ngx_http_vigil_body_to_message(ngx_http_vigil_ctx_t *ctx, Waf__RequestPhase *msg);
void ngx_http_vigil_remove_body_file(ngx_http_vigil_ctx_t *ctx);

/* ngx_http_vigil_exchange.c */
ngx_int_t ngx_http_vigil_connect_to_daemon(ngx_http_vigil_ctx_t *ctx);
void ngx_http_vigil_close_connection(ngx_http_vigil_ctx_t *ctx);
void ngx_http_vigil_clear_connection_events(ngx_http_vigil_ctx_t *ctx);
char *ngx_http_vigil_str_dup(ngx_pool_t *pool, ngx_str_t *s);
char *ngx_http_vigil_str_dup2(ngx_pool_t *pool, const u_char *data, size_t len);
char *ngx_http_vigil_id_text(ngx_http_vigil_ctx_t *ctx);
char *ngx_http_vigil_http_version(ngx_http_vigil_ctx_t *ctx);
ngx_int_t ngx_http_vigil_add_header(ngx_http_vigil_ctx_t *ctx, Waf__Header **headers,
    size_t *n, const char *key, size_t klen, const u_char *value, size_t vlen,
    const char *what);
ngx_uint_t ngx_http_vigil_count_headers(ngx_list_t *list);
ngx_int_t ngx_http_vigil_add_header_list(ngx_http_vigil_ctx_t *ctx, Waf__Header **headers,
    size_t *n, ngx_list_t *list, ngx_uint_t skip_disabled, const char *what);
ngx_int_t ngx_http_vigil_add_host_header(ngx_http_vigil_ctx_t *ctx, Waf__Header **headers,
    size_t *n, const char *what);
ngx_int_t ngx_http_vigil_frame(ngx_http_vigil_ctx_t *ctx, Waf__MessageType type,
    const ProtobufCMessage *msg);

/* ngx_http_vigil_buf.c */
size_t ngx_http_vigil_buf_get_size(ngx_buf_t *b);
size_t ngx_http_vigil_buf_get_avail_space(ngx_buf_t *b);
size_t ngx_http_vigil_buf_get_used_space(ngx_buf_t *b);
void ngx_http_vigil_buf_reset(ngx_buf_t *b);
ngx_uint_t ngx_http_vigil_buf_is_empty(ngx_buf_t *b);
void ngx_http_vigil_buf_advance(ngx_buf_t *b, size_t n);
ngx_int_t ngx_http_vigil_buf_resize(ngx_pool_t *pool, ngx_log_t *log, ngx_buf_t *b, size_t n);
ngx_int_t ngx_http_vigil_buf_reclaim_space(ngx_pool_t *pool, ngx_log_t *log, ngx_buf_t *b);
ngx_buf_t *ngx_http_vigil_get_or_create_rx_buf(ngx_http_vigil_ctx_t *ctx, size_t size);
ngx_buf_t *ngx_http_vigil_get_or_create_tx_buf(ngx_http_vigil_ctx_t *ctx, size_t size);

/* ngx_http_vigil_verdict.c */
ngx_int_t ngx_http_vigil_process_response(ngx_http_vigil_ctx_t *ctx, ngx_buf_t *rx);
ngx_int_t ngx_http_vigil_send_out_chain(ngx_http_vigil_ctx_t *ctx);
void ngx_http_vigil_send_page(ngx_http_vigil_ctx_t *ctx);
void ngx_http_vigil_finalize_request(ngx_http_vigil_ctx_t *ctx, ngx_int_t status);

/* ngx_http_vigil_filter.c */
void ngx_http_vigil_filter_init(void);

/* ngx_http_vigil_log.c */
ngx_int_t ngx_http_vigil_log_handler(ngx_http_request_t *r);

/* ngx_http_vigil_variables.c */
ngx_int_t ngx_http_vigil_add_variables(ngx_conf_t *cf);

#endif /* NGX_HTTP_VIGIL_MODULE_H */
