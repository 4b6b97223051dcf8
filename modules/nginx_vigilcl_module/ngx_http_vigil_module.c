/*
 * ngx_http_vigil_module: nginx connector of the kelvara-vigild web-application firewall.
 *
 * Requests that look dynamic are sent to the daemon over its WAF socket (one Unix stream
 * connection per request: a RequestPhase frame out, a Response frame back), the verdict is
 * applied, and for requests that pass a LogPhase frame follows from the log phase. The module
 * fails open: a daemon that cannot be reached, is late or answers garbage never blocks traffic.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include <sys/socket.h>
#include <sys/un.h>

#include "vigil_waf.h"

#define NGX_HTTP_WAF_TIMEOUT       VIGIL_WAF_TIMEOUT_MS
#define NGX_HTTP_WAF_RX_SIZE       16384
#define NGX_HTTP_WAF_RX_MAX        64000
#define NGX_HTTP_WAF_COPY_SIZE     4096
#define NGX_HTTP_WAF_SOCKPATH_MAX  107

#define NGX_HTTP_WAF_LOCATION_RE   "^\\/(?:api\\/|login|admin|logout|session|auth)"

#define NGX_HTTP_WAF_FAILURE_WARNING                                          \
    "WAF: Connection failure with kelvara-vigild service, mod security "     \
    "rules engine disabled during processing request, please contact "      \
    "Vantorel support for further investigation"

/* Debug lines are written only when the error log's level is debug. */
#define ngx_http_waf_debug(log, ...)                                          \
    ngx_log_error(NGX_LOG_DEBUG, log, 0, __VA_ARGS__)


extern ngx_module_t  ngx_http_fastcgi_module;


typedef struct {
    ngx_pool_t                  *pool;
    ngx_log_t                   *log;
    ngx_flag_t                   process_request_body;
    struct sockaddr             *sockaddr;
    socklen_t                    socklen;
    ngx_str_t                    addr_name;
    ngx_flag_t                   enabled;
    ngx_str_t                    pass_uri;
} ngx_http_waf_main_conf_t;


typedef struct {
    ngx_flag_t                   enabled;
    ngx_regex_t                 *location_re;
} ngx_http_waf_loc_conf_t;


typedef struct {
    ngx_http_waf_main_conf_t    *mcf;
    ngx_http_waf_loc_conf_t     *lcf;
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
} ngx_http_waf_ctx_t;


static ngx_int_t ngx_http_waf_add_variables(ngx_conf_t *cf);
static ngx_int_t ngx_http_waf_init(ngx_conf_t *cf);
static void *ngx_http_waf_create_main_conf(ngx_conf_t *cf);
static void *ngx_http_waf_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_waf_merge_loc_conf(ngx_conf_t *cf, void *parent,
    void *child);
static char *ngx_http_waf_set_portcullis(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static char *ngx_http_waf_set_socket(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static char *ngx_http_waf_set_flag(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);

ngx_http_waf_main_conf_t *ngx_http_waf_get_main_conf(ngx_conf_t *cf);

ngx_int_t ngx_http_waf_access_handler(ngx_http_request_t *r);
void ngx_http_waf_body_handler(ngx_http_request_t *r);
void ngx_http_waf_write_handler(ngx_event_t *wev);
void ngx_http_waf_read_handler(ngx_event_t *rev);
ngx_int_t ngx_http_waf_log_handler(ngx_http_request_t *r);
ngx_int_t ngx_http_waf_connect_to_daemon(ngx_http_waf_ctx_t *ctx);
ngx_int_t ngx_http_waf_send(ngx_http_waf_ctx_t *ctx);
ngx_int_t ngx_http_waf_send_request(ngx_http_waf_ctx_t *ctx);
ngx_int_t ngx_http_waf_sync_send_response(ngx_http_waf_ctx_t *ctx);
ngx_int_t ngx_http_waf_process_response(ngx_http_waf_ctx_t *ctx,
    ngx_buf_t *rx);
void ngx_http_waf_finalize_request(ngx_http_waf_ctx_t *ctx, ngx_int_t status);
ngx_int_t ngx_http_waf_send_out_chain(ngx_http_waf_ctx_t *ctx);
void ngx_http_waf_context_cleanup(void *data);
void ngx_http_waf_upstream_empty_handler(ngx_http_request_t *r);

static ngx_int_t ngx_http_waf_header_filter(ngx_http_request_t *r);
static ngx_int_t ngx_http_waf_body_filter(ngx_http_request_t *r,
    ngx_chain_t *in);

static ngx_int_t ngx_http_waf_verdict_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data);
static ngx_int_t ngx_http_waf_captcha_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data);
static ngx_int_t ngx_http_waf_userip_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data);
static ngx_int_t ngx_http_waf_enabled_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data);

static void ngx_http_waf_fail(ngx_http_waf_ctx_t *ctx);
static void ngx_http_waf_resume(ngx_http_request_t *r);
static void ngx_http_waf_send_page(ngx_http_waf_ctx_t *ctx);


static ngx_http_output_header_filter_pt  ngx_http_next_header_filter;
static ngx_http_output_body_filter_pt    ngx_http_next_body_filter;


static ngx_command_t  ngx_http_waf_commands[] = {

    { ngx_string("portcullis"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_http_waf_set_portcullis,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("portcullis_pass_uri"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_str_slot,
      NGX_HTTP_MAIN_CONF_OFFSET,
      offsetof(ngx_http_waf_main_conf_t, pass_uri),
      NULL },

    { ngx_string("waf_enabled"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_FLAG,
      ngx_conf_set_flag_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_waf_loc_conf_t, enabled),
      NULL },

    { ngx_string("waf_socket"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_http_waf_set_socket,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("waf_process_request_body"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_http_waf_set_flag,
      NGX_HTTP_MAIN_CONF_OFFSET,
      offsetof(ngx_http_waf_main_conf_t, process_request_body),
      NULL },

      ngx_null_command
};


static ngx_http_module_t  ngx_http_waf_module_ctx = {
    ngx_http_waf_add_variables,            /* preconfiguration */
    ngx_http_waf_init,                     /* postconfiguration */

    ngx_http_waf_create_main_conf,         /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    ngx_http_waf_create_loc_conf,          /* create location configuration */
    ngx_http_waf_merge_loc_conf            /* merge location configuration */
};


ngx_module_t  ngx_http_vigil_module = {
    NGX_MODULE_V1,
    &ngx_http_waf_module_ctx,              /* module context */
    ngx_http_waf_commands,                 /* module directives */
    NGX_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    NGX_MODULE_V1_PADDING
};


static ngx_str_t  ngx_http_waf_location_pattern =
    ngx_string(NGX_HTTP_WAF_LOCATION_RE);

/* Configuration */

static void *
ngx_http_waf_create_main_conf(ngx_conf_t *cf)
{
    ngx_http_waf_main_conf_t  *mcf;

    mcf = ngx_pcalloc(cf->pool, sizeof(ngx_http_waf_main_conf_t));
    if (mcf == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "Failed to allocate memory for WAF main "
                           "configuration");
        return NULL;
    }

    mcf->pool = cf->pool;
    mcf->log = cf->cycle->log;
    mcf->process_request_body = 1;
    mcf->enabled = 0;

    return mcf;
}


static void *
ngx_http_waf_create_loc_conf(ngx_conf_t *cf)
{
    ngx_http_waf_loc_conf_t  *lcf;

    lcf = ngx_pcalloc(cf->pool, sizeof(ngx_http_waf_loc_conf_t));
    if (lcf == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "Failed to allocate memory for WAF location "
                           "configuration");
        return NULL;
    }

    lcf->enabled = NGX_CONF_UNSET;

    return lcf;
}


static char *
ngx_http_waf_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    ngx_http_waf_loc_conf_t  *prev = parent;
    ngx_http_waf_loc_conf_t  *conf = child;

    ngx_regex_compile_t  rc;
    u_char               errstr[NGX_MAX_CONF_ERRSTR];

    ngx_conf_merge_value(conf->enabled, prev->enabled, 1);

    if (conf->location_re == NULL) {
        ngx_memzero(&rc, sizeof(ngx_regex_compile_t));

        rc.pattern = ngx_http_waf_location_pattern;
        rc.pool = cf->pool;
        rc.err.len = NGX_MAX_CONF_ERRSTR;
        rc.err.data = errstr;

        if (ngx_regex_compile(&rc) != NGX_OK) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "WAF: uri regex compilation failed: %V",
                               &rc.err);
            return NGX_CONF_ERROR;
        }

        conf->location_re = rc.regex;
    }

    return NGX_CONF_OK;
}


static char *
ngx_http_waf_set_portcullis(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_waf_main_conf_t  *mcf = conf;

    ngx_str_t  *value;
    ngx_url_t   u;

    value = cf->args->elts;

    if (value[1].len == 0) {
        return "invalid (empty) access checker parameter";
    }

    if (value[1].len == 3 && ngx_strncmp(value[1].data, "off", 3) == 0) {
        mcf->enabled = 0;
        return NGX_CONF_OK;
    }

    ngx_memzero(&u, sizeof(ngx_url_t));
    u.url = value[1];

    if (ngx_parse_url(cf->pool, &u) != NGX_OK || u.naddrs == 0) {
        if (u.err) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "%s in access checker \"%V\"", u.err, &u.url);
            return NGX_CONF_ERROR;
        }

        return "Failed to parse URL from portcullis directive";
    }

    mcf->sockaddr = u.addrs[0].sockaddr;
    mcf->socklen = u.addrs[0].socklen;
    mcf->addr_name = value[1];
    mcf->enabled = 1;

    return NGX_CONF_OK;
}


static char *
ngx_http_waf_set_socket(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_waf_main_conf_t  *mcf = conf;

    ngx_str_t           *value;
    struct sockaddr_un  *sun;

    value = cf->args->elts;

    if (value[1].len == 0 || value[1].len > NGX_HTTP_WAF_SOCKPATH_MAX) {
        return "WAF socket path is empty or too long";
    }

    sun = ngx_pcalloc(cf->pool, sizeof(struct sockaddr_un));
    if (sun == NULL) {
        return "Failed to allocate memory for sockaddr_un";
    }

    sun->sun_family = AF_UNIX;
    ngx_memcpy(sun->sun_path, value[1].data, value[1].len);

    mcf->sockaddr = (struct sockaddr *) sun;
    mcf->socklen = sizeof(struct sockaddr_un);
    mcf->addr_name = value[1];

    return NGX_CONF_OK;
}


static char *
ngx_http_waf_set_flag(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    char  *p = conf;

    ngx_str_t   *value;
    ngx_flag_t  *fp;

    fp = (ngx_flag_t *) (p + cmd->offset);
    value = cf->args->elts;

    if (value[1].len == 2 && ngx_strncasecmp(value[1].data, (u_char *) "on", 2)
        == 0)
    {
        *fp = 1;

    } else if (value[1].len == 3
               && ngx_strncasecmp(value[1].data, (u_char *) "off", 3) == 0)
    {
        *fp = 0;

    } else {
        return "Invalid flag";
    }

    return NGX_CONF_OK;
}


ngx_http_waf_main_conf_t *
ngx_http_waf_get_main_conf(ngx_conf_t *cf)
{
    ngx_http_waf_main_conf_t  *mcf;

    mcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_vigil_module);
    if (mcf == NULL) {
        ngx_log_error(NGX_LOG_ERR, cf->log, 0,
                      "Failed to get module main configuration");
    }

    return mcf;
}


static ngx_int_t
ngx_http_waf_add_variables(ngx_conf_t *cf)
{
    ngx_http_variable_t  *var;

    static ngx_str_t  userip = ngx_string("access_check_userip");
    static ngx_str_t  captcha = ngx_string("access_check_captcha");
    static ngx_str_t  verdict = ngx_string("access_check_verdict");
    static ngx_str_t  enabled = ngx_string("access_check_enabled");

    var = ngx_http_add_variable(cf, &userip, 0);
    if (var == NULL) {
        ngx_log_error(NGX_LOG_ERR, cf->log, 0,
                      "Failed to add WAF user IP variable");
        return NGX_ERROR;
    }
    var->get_handler = ngx_http_waf_userip_variable;

    var = ngx_http_add_variable(cf, &captcha, 0);
    if (var == NULL) {
        ngx_log_error(NGX_LOG_ERR, cf->log, 0,
                      "Failed to add WAF captcha variable");
        return NGX_ERROR;
    }
    var->get_handler = ngx_http_waf_captcha_variable;

    var = ngx_http_add_variable(cf, &verdict, 0);
    if (var == NULL) {
        return NGX_ERROR;
    }
    var->get_handler = ngx_http_waf_verdict_variable;

    var = ngx_http_add_variable(cf, &enabled, NGX_HTTP_VAR_NOCACHEABLE);
    if (var == NULL) {
        ngx_log_error(NGX_LOG_ERR, cf->log, 0,
                      "Failed to add WAF enabled variable");
        return NGX_ERROR;
    }
    var->get_handler = ngx_http_waf_enabled_variable;

    return NGX_OK;
}


static ngx_int_t
ngx_http_waf_init(ngx_conf_t *cf)
{
    ngx_http_handler_pt        *h;
    ngx_http_core_main_conf_t  *cmcf;
    ngx_http_waf_main_conf_t   *mcf;

    mcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_vigil_module);
    if (mcf == NULL) {
        ngx_log_error(NGX_LOG_ERR, cf->log, 0,
                      "Failed to get WAF module main configuration");
        return NGX_ERROR;
    }

    if (ngx_test_config) {
        ngx_http_waf_debug(cf->log, "WAF module is enabled in test mode");
        return NGX_OK;
    }

    cmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);

    h = ngx_array_push(&cmcf->phases[NGX_HTTP_ACCESS_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }
    *h = ngx_http_waf_access_handler;

    h = ngx_array_push(&cmcf->phases[NGX_HTTP_LOG_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }
    *h = ngx_http_waf_log_handler;

    ngx_http_next_body_filter = ngx_http_top_body_filter;
    ngx_http_top_body_filter = ngx_http_waf_body_filter;

    ngx_http_next_header_filter = ngx_http_top_header_filter;
    ngx_http_top_header_filter = ngx_http_waf_header_filter;

    ngx_log_error(NGX_LOG_INFO, cf->log, 0,
                  "WAF module initialized successfully");

    return NGX_OK;
}


/* Sendability */

static ngx_uint_t
ngx_http_waf_contains(ngx_str_t *s, const char *needle, size_t n)
{
    size_t  i;

    if (s->len < n) {
        return 0;
    }

    for (i = 0; i + n <= s->len; i++) {
        if (ngx_memcmp(s->data + i, needle, n) == 0) {
            return 1;
        }
    }

    return 0;
}


static ngx_uint_t
ngx_http_waf_is_fastcgi(ngx_http_request_t *r)
{
    ngx_http_upstream_conf_t      *ucf;
    ngx_http_upstream_srv_conf_t  *uscf;

    /* The FastCGI location configuration begins with its upstream one. */
    ucf = ngx_http_get_module_loc_conf(r, ngx_http_fastcgi_module);
    if (ucf == NULL) {
        return 0;
    }

    uscf = ucf->upstream;

    return uscf != NULL && uscf->servers != NULL && uscf->servers->nelts >= 1;
}


static ngx_uint_t
ngx_http_waf_is_sendable(ngx_http_request_t *r, ngx_http_waf_loc_conf_t *lcf)
{
    ngx_log_t                 *log;
    ngx_uint_t                 i, amps;
    ngx_http_core_loc_conf_t  *clcf;

    log = r->connection->log;
    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);

    if (clcf->handler == NULL) {
        ngx_http_waf_debug(log, "WAF: Checking sendability, no-handler "
                           "location, skipped as static file: %V", &r->uri);
        return 0;
    }

    if (ngx_http_waf_is_fastcgi(r)) {
        ngx_http_waf_debug(log, "WAF: Checking sendability, fcgi handler, "
                           "selected as dynamic request: %V", &r->uri);
        return 1;
    }

    if (r->method & (NGX_HTTP_POST|NGX_HTTP_PUT|NGX_HTTP_DELETE|NGX_HTTP_PATCH))
    {
        ngx_http_waf_debug(log, "WAF: Checking sendability, proxy handler, "
                           "selected as dynamic request (by request method: "
                           "%V): %V", &r->method_name, &r->uri);
        return 1;
    }

    if (r->uri.len > 0 && r->uri.data[r->uri.len - 1] == '/') {
        ngx_http_waf_debug(log, "WAF: Checking sendability, proxy handler, "
                           "selected as dynamic request (fallback for "
                           "directory): %V", &r->uri);
        return 1;
    }

    if (ngx_http_waf_contains(&r->uri, "../", 3)
        || ngx_http_waf_contains(&r->uri, "/..", 3))
    {
        ngx_http_waf_debug(log, "WAF: Checking sendability, proxy handler, "
                           "selected as path traversal attempts: %V", &r->uri);
        return 1;
    }

    if (vigil_waf_has_script_extension((const char *) r->uri.data, r->uri.len)) {
        ngx_http_waf_debug(log, "WAF: Checking sendability, proxy handler, "
                           "selected as dynamic request (by extension): "
                           "%V", &r->uri);
        return 1;
    }

    amps = 0;
    for (i = 0; i < r->args.len; i++) {
        if (r->args.data[i] == '&') {
            amps++;
        }
    }

    if (amps >= 3) {
        ngx_http_waf_debug(log, "WAF: Checking sendability, proxy handler, "
                           "selected as dynamic request (by query string: "
                           "%V): %V", &r->args, &r->uri);
        return 1;
    }

    if (lcf->location_re != NULL
        && ngx_regex_exec(lcf->location_re, &r->uri, NULL, 0) >= 0)
    {
        ngx_http_waf_debug(log, "WAF: Checking sendability, proxy handler, "
                           "selected as dynamic request (by regex: %V): %V",
                           &ngx_http_waf_location_pattern, &r->uri);
        return 1;
    }

    return 0;
}


/* Buffers */

size_t
ngx_http_waf_buf_get_size(ngx_buf_t *b)
{
    return (b->start && b->end > b->start) ? (size_t) (b->end - b->start) : 0;
}


size_t
ngx_http_waf_buf_get_avail_space(ngx_buf_t *b)
{
    return (b->start && b->end > b->last) ? (size_t) (b->end - b->last) : 0;
}


size_t
ngx_http_waf_buf_get_used_space(ngx_buf_t *b)
{
    return (b->start && b->last > b->pos) ? (size_t) (b->last - b->pos) : 0;
}


size_t
ngx_http_waf_buf_get_junk_size(ngx_buf_t *b)
{
    return (b->start && b->pos > b->start) ? (size_t) (b->pos - b->start) : 0;
}


void
ngx_http_waf_buf_reset(ngx_buf_t *b)
{
    b->pos = b->start;
    b->last = b->start;
}


ngx_uint_t
ngx_http_waf_buf_is_empty(ngx_buf_t *b)
{
    if (b->pos >= b->last) {
        ngx_http_waf_buf_reset(b);
        return 1;
    }

    return 0;
}


void
ngx_http_waf_buf_advance(ngx_buf_t *b, size_t n)
{
    b->pos += n;

    if (b->pos >= b->end) {
        ngx_http_waf_buf_reset(b);
    }
}


size_t
ngx_http_waf_buf_remove_junk(ngx_buf_t *b)
{
    size_t  used;

    used = ngx_http_waf_buf_get_used_space(b);

    if (used == 0) {
        ngx_http_waf_buf_reset(b);
        return 0;
    }

    if (b->pos != b->start) {
        ngx_memmove(b->start, b->pos, used);
        b->pos = b->start;
        b->last = b->start + used;
    }

    return used;
}


ngx_int_t
ngx_http_waf_buf_resize(ngx_pool_t *pool, ngx_log_t *log, ngx_buf_t *b,
    size_t n)
{
    u_char  *p;

    if (ngx_http_waf_buf_get_size(b) >= n) {
        ngx_http_waf_buf_reset(b);
        return NGX_OK;
    }

    p = ngx_palloc(pool, n);
    if (p == NULL) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "Failed to allocate memory for buffer: %uz", n);
        return NGX_ERROR;
    }

    if (b->start) {
        ngx_pfree(pool, b->start);
    }

    b->start = p;
    b->end = p + n;
    ngx_http_waf_buf_reset(b);

    return NGX_OK;
}


size_t
ngx_http_waf_buf_alloc_space(ngx_pool_t *pool, ngx_log_t *log, ngx_buf_t *b,
    size_t n)
{
    size_t   used, size;
    u_char  *p;

    if (ngx_http_waf_buf_get_avail_space(b) >= n) {
        return ngx_http_waf_buf_get_avail_space(b);
    }

    used = ngx_http_waf_buf_get_used_space(b);
    size = n + used;

    p = ngx_palloc(pool, size);
    if (p == NULL) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "Failed to allocate memory for buffer: %uz", size);
        return 0;
    }

    if (used) {
        ngx_memcpy(p, b->pos, used);
    }

    if (b->start) {
        ngx_pfree(pool, b->start);
    }

    b->start = p;
    b->pos = p;
    b->last = p + used;
    b->end = p + size;

    return ngx_http_waf_buf_get_avail_space(b);
}


ngx_int_t
ngx_http_waf_buf_reclaim_space(ngx_pool_t *pool, ngx_log_t *log, ngx_buf_t *b)
{
    size_t  junk, used, size, want;

    junk = ngx_http_waf_buf_get_junk_size(b);
    if (junk) {
        used = ngx_http_waf_buf_remove_junk(b);
        ngx_http_waf_debug(log, "Removed junk data from VIGILD buffer, "
                           "junk: %uz, used: %uz", junk, used);
    }

    if (ngx_http_waf_buf_get_avail_space(b) > 0) {
        return NGX_OK;
    }

    size = ngx_http_waf_buf_get_size(b);
    used = ngx_http_waf_buf_get_used_space(b);

    if (size >= NGX_HTTP_WAF_RX_MAX) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "Maximum buffer size reached: size: %uz/%uz, used: %uz, "
                      "avail: %uz", size, (size_t) NGX_HTTP_WAF_RX_MAX, used,
                      (size_t) 0);
        return NGX_ERROR;
    }

    want = ngx_min(used + 2 * size, (size_t) NGX_HTTP_WAF_RX_MAX);

    if (ngx_http_waf_buf_alloc_space(pool, log, b, want) == 0) {
        return NGX_ERROR;
    }

    return NGX_OK;
}


ngx_int_t
ngx_http_waf_buf_append(ngx_log_t *log, ngx_buf_t *b, const u_char *data,
    size_t n)
{
    if (data == NULL || n == 0) {
        return NGX_DECLINED;
    }

    if (ngx_http_waf_buf_get_avail_space(b) < n) {
        ngx_http_waf_buf_remove_junk(b);
    }

    if (ngx_http_waf_buf_get_avail_space(b) < n) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "No more space in the buffer: required: %uz, free: %uz",
                      n, ngx_http_waf_buf_get_avail_space(b));
        return NGX_ERROR;
    }

    b->last = ngx_cpymem(b->last, data, n);

    return NGX_OK;
}


ngx_int_t
ngx_http_waf_buf_append_resize(ngx_pool_t *pool, ngx_log_t *log, ngx_buf_t *b,
    const u_char *data, size_t n)
{
    if (data == NULL || n == 0) {
        return NGX_DECLINED;
    }

    if (ngx_http_waf_buf_get_avail_space(b) < n) {
        ngx_http_waf_buf_remove_junk(b);
    }

    if (ngx_http_waf_buf_get_avail_space(b) < n) {
        ngx_log_error(NGX_LOG_WARN, log, 0,
                      "No more space in the buffer: required: %uz, free: %uz, "
                      "allocating...", n, ngx_http_waf_buf_get_avail_space(b));

        if (ngx_http_waf_buf_alloc_space(pool, log, b,
                                         ngx_http_waf_buf_get_size(b) + 2 * n)
            == 0)
        {
            return NGX_ERROR;
        }
    }

    b->last = ngx_cpymem(b->last, data, n);

    return NGX_OK;
}


static ngx_buf_t *
ngx_http_waf_get_or_create_buf(ngx_http_waf_ctx_t *ctx, ngx_buf_t **slot,
    size_t size, const char *what)
{
    ngx_buf_t  *b;

    if (*slot) {
        return *slot;
    }

    b = ngx_create_temp_buf(ctx->pool, size);
    if (b == NULL) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, ngx_errno,
                      "Failed to allocate %s buffer: %s", what,
                      strerror(ngx_errno));
        return NULL;
    }

    *slot = b;

    return b;
}


ngx_buf_t *
ngx_http_waf_get_or_create_rx_buf(ngx_http_waf_ctx_t *ctx, size_t size)
{
    return ngx_http_waf_get_or_create_buf(ctx, &ctx->rx, size, "rx");
}


ngx_buf_t *
ngx_http_waf_get_or_create_tx_buf(ngx_http_waf_ctx_t *ctx, size_t size)
{
    return ngx_http_waf_get_or_create_buf(ctx, &ctx->tx, size, "tx");
}


/* Strings and message helpers */

static void *
ngx_http_waf_pb_alloc(void *data, size_t size)
{
    return ngx_palloc((ngx_pool_t *) data, size);
}


static void
ngx_http_waf_pb_free(void *data, void *p)
{
    /* pool memory lives until the request ends */
}


char *
ngx_http_waf_str_dup2(ngx_pool_t *pool, const u_char *data, size_t len)
{
    u_char  *p;

    if (data == NULL || len == 0) {
        return NULL;
    }

    p = ngx_pnalloc(pool, len + 1);
    if (p == NULL) {
        return NULL;
    }

    ngx_memcpy(p, data, len);
    p[len] = '\0';

    return (char *) p;
}


char *
ngx_http_waf_str_dup(ngx_pool_t *pool, ngx_str_t *s)
{
    return ngx_http_waf_str_dup2(pool, s->data, s->len);
}


static char *
ngx_http_waf_http_version(ngx_http_waf_ctx_t *ctx)
{
    ngx_uint_t  v = ctx->request->http_version;

    return (char *) vigil_waf_http_version(&ctx->allocator, (int) (v / 1000),
                                           (int) (v % 1000));
}


static char *
ngx_http_waf_variable_text(ngx_http_request_t *r, ngx_str_t *name,
    ngx_uint_t key)
{
    ngx_http_variable_value_t  *vv;

    vv = ngx_http_get_variable(r, name, key);
    if (vv == NULL || vv->not_found || vv->len == 0) {
        return NULL;
    }

    return ngx_http_waf_str_dup2(r->pool, vv->data, vv->len);
}


static ngx_int_t
ngx_http_waf_add_header(ngx_http_waf_ctx_t *ctx, Waf__Header **headers,
    size_t *n, const char *key, size_t klen, const u_char *value, size_t vlen,
    const char *what)
{
    Waf__Header  *h;

    if (*n >= ctx->header_capacity) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "%s header index out of bounds: %ui", what, *n);
        return NGX_ERROR;
    }

    h = vigil_waf_header_new(&ctx->allocator, key, klen, value, vlen);
    if (h == NULL) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Failed to allocate memory for WAF header");
        return NGX_ERROR;
    }

    headers[(*n)++] = h;

    return NGX_OK;
}


static ngx_int_t
ngx_http_waf_add_host_header(ngx_http_waf_ctx_t *ctx, Waf__Header **headers,
    size_t *n, const char *what)
{
    ngx_http_request_t  *r = ctx->request;

    if (r->headers_in.host && r->headers_in.host->value.len) {
        return ngx_http_waf_add_header(ctx, headers, n, "Host", 4,
                                       r->headers_in.host->value.data,
                                       r->headers_in.host->value.len, what);
    }

    return ngx_http_waf_add_header(ctx, headers, n, "Host", 4,
                                   (u_char *) "localhost", 9, what);
}


/* Request frame */

ngx_int_t
ngx_http_waf_resolve_in_headers(ngx_http_waf_ctx_t *ctx,
    Waf__RequestPhase *msg)
{
    u_char                     *p;
    size_t                      n;
    ngx_uint_t                  i, count;
    ngx_list_part_t            *part;
    ngx_table_elt_t            *h;
    ngx_connection_t           *c;
    ngx_http_request_t         *r;
    ngx_http_core_srv_conf_t   *cscf;
    ngx_http_core_loc_conf_t   *clcf;
    u_char                      addr[NGX_SOCKADDR_STRLEN];

    static ngx_str_t   realip_remote_addr = ngx_string("realip_remote_addr");
    static ngx_str_t   remote_addr = ngx_string("remote_addr");
    static ngx_str_t   request_filename = ngx_string("request_filename");
    static ngx_uint_t  realip_key, remote_key, filename_key;

    if (realip_key == 0) {
        realip_key = ngx_hash_key(realip_remote_addr.data,
                                  realip_remote_addr.len);
        remote_key = ngx_hash_key(remote_addr.data, remote_addr.len);
        filename_key = ngx_hash_key(request_filename.data,
                                    request_filename.len);
    }

    r = ctx->request;
    c = r->connection;

    p = ngx_pnalloc(r->pool, NGX_INT_T_LEN + 1);
    if (p == NULL) {
        return NGX_ERROR;
    }
    *ngx_sprintf(p, "%ui", ctx->id) = '\0';
    msg->id = (char *) p;

    cscf = ngx_http_get_module_srv_conf(r, ngx_http_core_module);
    if (cscf != NULL && cscf->server_name.len) {
        msg->server_name = ngx_http_waf_str_dup(r->pool, &cscf->server_name);
    } else {
        msg->server_name = "default";
    }

    msg->client_address = ngx_http_waf_variable_text(r, &realip_remote_addr,
                                                     realip_key);
    if (msg->client_address == NULL) {
        msg->client_address = ngx_http_waf_str_dup(r->pool, &c->addr_text);
    }
    msg->client_port = ngx_inet_get_port(c->sockaddr);

    switch (c->listening->sockaddr->sa_family) {
    case AF_INET:
#if (NGX_HAVE_INET6)
    case AF_INET6:
#endif
        n = ngx_sock_ntop(c->listening->sockaddr, c->listening->socklen, addr,
                          NGX_SOCKADDR_STRLEN, 0);
        msg->server_address = ngx_http_waf_str_dup2(r->pool, addr, n);
        break;
    default:
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0, "Unsupported address family: %d",
                      (int) c->listening->sockaddr->sa_family);
        msg->server_address = NULL;
    }
    msg->server_port = ngx_inet_get_port(c->listening->sockaddr);

    msg->http_version = ngx_http_waf_http_version(ctx);
    msg->method = ngx_http_waf_str_dup(r->pool, &r->method_name);
    msg->unparsed_uri = ngx_http_waf_str_dup(r->pool, &r->unparsed_uri);
    msg->scheme = r->schema.len ? ngx_http_waf_str_dup(r->pool, &r->schema)
                                : "http";

    msg->real_ip = ngx_http_waf_variable_text(r, &remote_addr, remote_key);
    if (msg->real_ip == NULL) {
        msg->real_ip = ngx_http_waf_str_dup(r->pool, &c->addr_text);
    }

    count = 0;
    for (part = &r->headers_in.headers.part; part; part = part->next) {
        count += part->nelts;
    }

    ctx->header_capacity = count + 2;
    msg->headers = ngx_palloc(r->pool,
                              ctx->header_capacity * sizeof(Waf__Header *));
    if (msg->headers == NULL) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Failed to allocate memory for request headers");
        return NGX_ERROR;
    }
    msg->n_headers = 0;

    for (part = &r->headers_in.headers.part; part; part = part->next) {
        h = part->elts;
        for (i = 0; i < part->nelts; i++) {
            if (ngx_http_waf_add_header(ctx, msg->headers, &msg->n_headers,
                                        (char *) h[i].key.data, h[i].key.len,
                                        h[i].value.data, h[i].value.len,
                                        "Request")
                != NGX_OK)
            {
                return NGX_ERROR;
            }
        }
    }

    /*
     * The daemon always needs a Host: add one only when the client sent none, so that rules
     * never see a Host header twice (a doubled score would block clean requests).
     */
    if (r->headers_in.host == NULL
        && ngx_http_waf_add_host_header(ctx, msg->headers, &msg->n_headers,
                                        "Request")
           != NGX_OK)
    {
        return NGX_ERROR;
    }

    if (r->chunked
        && ngx_http_waf_add_header(ctx, msg->headers, &msg->n_headers,
                                   "Transfer-Encoding", 17,
                                   (u_char *) "chunked", 7, "Request")
           != NGX_OK)
    {
        return NGX_ERROR;
    }

    msg->uri = ngx_http_waf_str_dup(r->pool, &r->uri);

    msg->filename = ngx_http_waf_variable_text(r, &request_filename,
                                               filename_key);
    if (msg->filename == NULL) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "WAF: Failed to get $request_filename variable!");
        ngx_str_null(&ctx->filename);

    } else {
        ctx->filename.data = (u_char *) msg->filename;
        ctx->filename.len = ngx_strlen(msg->filename);
        ngx_http_waf_debug(ctx->log, "WAF: Got filename from "
                           "$request_filename: %V", &ctx->filename);
    }

    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);
    msg->location_name = ngx_http_waf_str_dup(r->pool, &clcf->name);
#if (NGX_PCRE)
    msg->location_is_re = clcf->regex != NULL;
#else
    msg->location_is_re = 0;
#endif

    msg->has_verdict_only = 0;

    if (r->headers_in.server.len) {
        msg->request_host = ngx_http_waf_str_dup(r->pool,
                                                 &r->headers_in.server);
    }

    return NGX_OK;
}


static ngx_int_t
ngx_http_waf_frame(ngx_http_waf_ctx_t *ctx, Waf__MessageType type,
    const ProtobufCMessage *msg)
{
    size_t      size;
    ngx_buf_t  *tx;

    size = vigil_waf_frame_size(msg);

    tx = ngx_http_waf_get_or_create_tx_buf(ctx, size);
    if (tx == NULL) {
        return NGX_ERROR;
    }

    if (ngx_http_waf_buf_resize(ctx->pool, ctx->log, tx, size) != NGX_OK) {
        return NGX_ERROR;
    }

    tx->last += vigil_waf_frame_pack(type, msg, tx->last);

    return NGX_OK;
}


/* Event housekeeping */

/*
 * Every wait on the daemon ends at the exchange's deadline, not 2 s after the last byte: a
 * daemon that trickles its reply cannot hold the request longer than one exchange may take.
 */
static ngx_int_t
ngx_http_waf_wait(ngx_http_waf_ctx_t *ctx, ngx_event_t *ev, ngx_uint_t write)
{
    ngx_msec_int_t  left;

    left = (ngx_msec_int_t) (ctx->deadline - ngx_current_msec);
    ngx_add_timer(ev, left > 0 ? (ngx_msec_t) left : 1);

    if (write) {
        if (ngx_handle_write_event(ev, 0) != NGX_OK) {
            return NGX_ERROR;
        }

    } else if (ngx_handle_read_event(ev, 0) != NGX_OK) {
        return NGX_ERROR;
    }

    /* Edge-triggered readiness may already have been reported: run now. */
    if (ev->ready && !ev->posted) {
        ngx_post_event(ev, &ngx_posted_events);
    }

    return NGX_OK;
}


ngx_int_t
ngx_http_waf_add_event(ngx_http_waf_ctx_t *ctx, ngx_uint_t write)
{
    ngx_event_t  *ev;

    if (ctx->peer == NULL) {
        return NGX_ERROR;
    }

    if (write) {
        if (ctx->write_armed) {
            return NGX_OK;
        }
        ctx->write_armed = 1;
        ev = ctx->peer->write;
        ev->handler = ngx_http_waf_write_handler;

    } else {
        if (ctx->read_armed) {
            return NGX_OK;
        }
        ctx->read_armed = 1;
        ev = ctx->peer->read;
        ev->handler = ngx_http_waf_read_handler;
    }

    return ngx_http_waf_wait(ctx, ev, write);
}


ngx_int_t
ngx_http_waf_add_write_event(ngx_http_waf_ctx_t *ctx)
{
    return ngx_http_waf_add_event(ctx, 1);
}


ngx_int_t
ngx_http_waf_add_read_event(ngx_http_waf_ctx_t *ctx)
{
    return ngx_http_waf_add_event(ctx, 0);
}


void
ngx_http_waf_disable_event(ngx_http_waf_ctx_t *ctx, ngx_uint_t write)
{
    ngx_event_t  *ev;

    if (ctx->peer == NULL) {
        return;
    }

    ev = write ? ctx->peer->write : ctx->peer->read;

    if (ev->timer_set) {
        ngx_del_timer(ev);
    }

    if (ev->posted) {
        ngx_delete_posted_event(ev);
    }

    if (write) {
        ctx->write_armed = 0;
    } else {
        ctx->read_armed = 0;
    }

    /* Level-triggered event methods would report readiness forever. */
    if (ev->active && (ngx_event_flags & NGX_USE_LEVEL_EVENT)) {
        ngx_del_event(ev, write ? NGX_WRITE_EVENT : NGX_READ_EVENT, 0);
    }
}


void
ngx_http_waf_disable_write_event(ngx_http_waf_ctx_t *ctx)
{
    ngx_http_waf_disable_event(ctx, 1);
}


void
ngx_http_waf_disable_read_event(ngx_http_waf_ctx_t *ctx)
{
    ngx_http_waf_disable_event(ctx, 0);
}


void
ngx_http_waf_clear_connection_events(ngx_http_waf_ctx_t *ctx)
{
    ngx_http_waf_disable_write_event(ctx);
    ngx_http_waf_disable_read_event(ctx);
}


void
ngx_http_waf_shutdown_connection(ngx_connection_t *c)
{
    if (c->fd != (ngx_socket_t) -1) {
        (void) shutdown(c->fd, SHUT_WR);
    }
}


void
ngx_http_waf_close_connection(ngx_http_waf_ctx_t *ctx)
{
    if (ctx->peer == NULL) {
        return;
    }

    ngx_http_waf_clear_connection_events(ctx);
    ngx_http_waf_shutdown_connection(ctx->peer);
    ngx_close_connection(ctx->peer);
    ctx->peer = NULL;
}


void
ngx_http_waf_upstream_empty_handler(ngx_http_request_t *r)
{
    ngx_http_waf_debug(r->connection->log, "WAF: Empty handler called");
}


/* Request context */

void
ngx_http_waf_context_cleanup(void *data)
{
    ngx_http_waf_ctx_t       *ctx = data;
    ngx_http_request_body_t  *rb;

    ngx_http_waf_clear_connection_events(ctx);

    ngx_http_waf_debug(ctx->log, "WAF: Request cleanup: id: %ui, uri: %V",
                       ctx->id, &ctx->request->uri);

    ngx_http_waf_close_connection(ctx);

    /*
     * The body file this module had kept on disk for the daemon (persistent, not clean) is
     * never removed by nginx. A body whose read never completed (the client aborted the upload)
     * was not recorded by the body handler: take its name from the request body itself. Without
     * body processing the body was read by someone else, with nginx's own file settings.
     */
    rb = ctx->request->main->request_body;
    if (ctx->body_file == NULL && ctx->started && ctx->mcf->process_request_body
        && rb != NULL && rb->temp_file != NULL && rb->temp_file->file.name.len)
    {
        ctx->body_file = rb->temp_file->file.name.data;
    }

    if (ctx->body_file) {
        ngx_http_waf_debug(ctx->log, "WAF: Removing temp file: %s",
                           ctx->body_file);

        if (ngx_delete_file(ctx->body_file) == NGX_FILE_ERROR) {
            ngx_log_error(NGX_LOG_WARN, ctx->log, ngx_errno,
                          "WAF: Failed to delete temp file '%s'",
                          ctx->body_file);
        }

        ctx->body_file = NULL;
    }
}


/*
 * The module context of a request is cleared by internal redirects; the pool clean-up entry
 * keeps it, so a redirected request is neither sent twice nor loses its log phase.
 */
static ngx_http_waf_ctx_t *
ngx_http_waf_get_ctx(ngx_http_request_t *r)
{
    ngx_http_waf_ctx_t  *ctx;
    ngx_pool_cleanup_t  *cln;

    ctx = ngx_http_get_module_ctx(r, ngx_http_vigil_module);
    if (ctx != NULL) {
        return ctx;
    }

    for (cln = r->pool->cleanup; cln; cln = cln->next) {
        if (cln->handler == ngx_http_waf_context_cleanup) {
            ctx = cln->data;
            if (ctx->request == r) {
                ngx_http_set_ctx(r, ctx, ngx_http_vigil_module);
                return ctx;
            }
        }
    }

    return NULL;
}


ngx_http_waf_ctx_t *
ngx_http_waf_context_alloc(ngx_http_request_t *r, ngx_http_waf_main_conf_t *mcf,
    ngx_http_waf_loc_conf_t *lcf)
{
    ngx_http_waf_ctx_t  *ctx;

    ctx = ngx_pcalloc(r->pool, sizeof(ngx_http_waf_ctx_t));
    if (ctx == NULL) {
        return NULL;
    }

    ctx->mcf = mcf;
    ctx->lcf = lcf;
    ctx->pool = r->pool;
    ctx->log = r->connection->log;
    ctx->request = r;
    ctx->id = ((ngx_uint_t) r->connection->number << 16)
              | (r->main->count & 0xffff);
    ctx->copy = ngx_palloc(r->pool, NGX_HTTP_WAF_COPY_SIZE);
    ctx->allocator.alloc = ngx_http_waf_pb_alloc;
    ctx->allocator.free = ngx_http_waf_pb_free;
    ctx->allocator.allocator_data = r->pool;

    return ctx;
}


static const char *
ngx_http_waf_get_http_reason(ngx_int_t status)
{
    switch (status) {
    case NGX_HTTP_INTERNAL_SERVER_ERROR:
        return "Internal server error";
    default:
        return "Error";
    }
}


static ngx_int_t
ngx_http_waf_internal_error(ngx_http_request_t *r)
{
    u_char       *p;
    ngx_int_t     rc;
    ngx_buf_t    *b;
    ngx_chain_t   out;

    p = ngx_pnalloc(r->pool, NGX_INT_T_LEN + 32);
    if (p == NULL) {
        return NGX_ERROR;
    }

    b = ngx_calloc_buf(r->pool);
    if (b == NULL) {
        return NGX_ERROR;
    }

    b->pos = p;
    b->last = ngx_sprintf(p, "%d %s", NGX_HTTP_INTERNAL_SERVER_ERROR,
                          ngx_http_waf_get_http_reason(
                              NGX_HTTP_INTERNAL_SERVER_ERROR));
    b->memory = 1;
    b->last_buf = 1;

    r->headers_out.status = NGX_HTTP_INTERNAL_SERVER_ERROR;
    r->headers_out.content_length_n = b->last - b->pos;
    ngx_str_set(&r->headers_out.content_type, "text/html");
    r->headers_out.content_type_len = r->headers_out.content_type.len;

    rc = ngx_http_send_header(r);
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        ngx_http_finalize_request(r, rc);
        return NGX_DONE;
    }

    out.buf = b;
    out.next = NULL;

    ngx_http_finalize_request(r, ngx_http_output_filter(r, &out));

    return NGX_DONE;
}


/* Resumes phase processing of a request suspended in the access phase. */
static void
ngx_http_waf_resume(ngx_http_request_t *r)
{
    ngx_connection_t  *c;

    c = r->connection;

    r->write_event_handler = ngx_http_core_run_phases;
    ngx_http_core_run_phases(r);
    ngx_http_run_posted_requests(c);
}


/* Access phase */

ngx_int_t
ngx_http_waf_access_handler(ngx_http_request_t *r)
{
    ngx_int_t                  rc;
    ngx_http_waf_ctx_t        *ctx;
    ngx_pool_cleanup_t        *cln;
    ngx_http_waf_loc_conf_t   *lcf;
    ngx_http_waf_main_conf_t  *mcf;

    mcf = ngx_http_get_module_main_conf(r, ngx_http_vigil_module);
    lcf = ngx_http_get_module_loc_conf(r, ngx_http_vigil_module);

    if (mcf == NULL || lcf == NULL || !mcf->enabled || !lcf->enabled) {
        return NGX_DECLINED;
    }

    if (!ngx_http_waf_is_sendable(r, lcf)) {
        return NGX_DECLINED;
    }

    ctx = ngx_http_waf_get_ctx(r);

    if (ctx == NULL) {
        ngx_http_waf_debug(r->connection->log,
                           "Creating new context for WAF request: %V", &r->uri);

        ctx = ngx_http_waf_context_alloc(r, mcf, lcf);
        if (ctx == NULL) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, ngx_errno,
                          "Failed to allocate memory for WAF context: %s",
                          strerror(ngx_errno));
            return ngx_http_waf_internal_error(r);
        }

        cln = ngx_pool_cleanup_add(r->pool, 0);
        if (cln == NULL) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "Failed to register cleanup handler request: %V",
                          &r->uri);
            return ngx_http_waf_internal_error(r);
        }

        cln->handler = ngx_http_waf_context_cleanup;
        cln->data = ctx;

        ngx_http_set_ctx(r, ctx, ngx_http_vigil_module);
    }

    if (ctx->page_len) {
        ngx_http_waf_debug(ctx->log, "WAF: Sending remaining splashscreen data");

        rc = ngx_http_waf_send_out_chain(ctx);
        if (rc == NGX_OK) {
            ctx->finalized = 1;
            ngx_http_finalize_request(r, NGX_OK);
            return NGX_DONE;
        }

        return rc;
    }

    if (ctx->done) {
        ngx_http_waf_debug(ctx->log,
                           "WAF: Processing already done, skipping phase");
        return NGX_DECLINED;
    }

    /* A verdict already ended this request; its error page goes on unchecked. */
    if (ctx->finalized) {
        return NGX_DECLINED;
    }

    if (!ctx->started) {
        ngx_http_waf_debug(ctx->log,
                           "WAF: Received %V request: id: %ui, uri: %V, "
                           "protocol: %V", &r->method_name, ctx->id,
                           &r->unparsed_uri, &r->http_protocol);

        if (mcf->process_request_body) {
            r->request_body_in_single_buf = 1;
            r->request_body_in_persistent_file = 1;
            r->request_body_in_clean_file = 0;
        }

        ctx->started = 1;

        if (!mcf->process_request_body) {
            /* The body stays unread for the content handler; only the head is checked. */
            if (ngx_http_waf_connect_to_daemon(ctx) != 0) {
                ctx->failed = 1;
            }

        } else {
            ctx->in_access = 1;

            rc = ngx_http_read_client_request_body(r,
                                                   ngx_http_waf_body_handler);

            ctx->in_access = 0;

            if (rc >= NGX_HTTP_SPECIAL_RESPONSE) {
                return rc;
            }
        }
    }

    if (ctx->failed) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0, NGX_HTTP_WAF_FAILURE_WARNING);
        return NGX_DECLINED;
    }

    if (ctx->done) {
        return NGX_DECLINED;
    }

    return NGX_DONE;
}


void
ngx_http_waf_body_handler(ngx_http_request_t *r)
{
    ngx_http_waf_ctx_t  *ctx;
    ngx_temp_file_t     *tf;

    ctx = ngx_http_get_module_ctx(r, ngx_http_vigil_module);

    if (r->main->count > 1) {
        r->main->count--;
    }

    if (ctx == NULL) {
        return;
    }

    tf = r->request_body ? r->request_body->temp_file : NULL;

    if (tf != NULL && tf->file.name.len) {
        ctx->body_file = (u_char *) ngx_http_waf_str_dup(r->pool,
                                                         &tf->file.name);
        if (ctx->body_file == NULL) {
            ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                          "WAF: failed to allocate memory for request body "
                          "file path");
            ctx->failed = 1;

        } else {
            ngx_http_waf_debug(ctx->log, "WAF: request body set to file %s",
                               ctx->body_file);
        }
    }

    if (!ctx->failed && ngx_http_waf_connect_to_daemon(ctx) != 0) {
        ctx->failed = 1;
    }

    if (ctx->failed && !ctx->in_access) {
        ngx_http_waf_resume(r);
    }
}


ngx_int_t
ngx_http_waf_connect_to_daemon(ngx_http_waf_ctx_t *ctx)
{
    ngx_int_t               rc;
    ngx_err_t               err;
    ngx_uint_t              level;
    ngx_connection_t       *c;
    ngx_peer_connection_t  *pc;

    if (ctx->mcf->sockaddr == NULL) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "Failed to connect VIGILD backend: %V (%s), rc: %d",
                      &ctx->mcf->addr_name, "no address", NGX_ERROR);
        return NGX_HTTP_SERVICE_UNAVAILABLE;
    }

    pc = ngx_pcalloc(ctx->pool, sizeof(ngx_peer_connection_t));
    if (pc == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    pc->sockaddr = ctx->mcf->sockaddr;
    pc->socklen = ctx->mcf->socklen;
    pc->name = &ctx->mcf->addr_name;
    pc->get = ngx_event_get_peer;
    pc->log = ngx_cycle->log;
    pc->log_error = NGX_ERROR_ERR;
    pc->type = SOCK_STREAM;
    pc->rcvbuf = NGX_HTTP_WAF_RX_SIZE;
    pc->so_keepalive = 1;

    /* A refused connection should leave only this module's own line. */
    level = ngx_cycle->log->log_level;
    ngx_cycle->log->log_level = NGX_LOG_EMERG;
    ngx_set_socket_errno(0);

    rc = ngx_event_connect_peer(pc);

    err = ngx_socket_errno;
    ngx_cycle->log->log_level = level;

    if (rc == NGX_OK || (rc == NGX_AGAIN && err != NGX_EAGAIN)) {
        /* NGX_AGAIN here is a connect in progress (TCP address). */
        c = pc->connection;
        c->data = ctx;
        c->pool = ctx->pool;
        c->log = ctx->log;
        c->read->log = ctx->log;
        c->write->log = ctx->log;
        c->read->handler = ngx_http_waf_read_handler;
        c->write->handler = ngx_http_waf_write_handler;
        ctx->peer = c;
        ctx->deadline = ngx_current_msec + NGX_HTTP_WAF_TIMEOUT;

        ngx_log_error(NGX_LOG_INFO, ctx->log, 0,
                      "Connected to VIGILD backend: %V", pc->name);

        if (ngx_http_waf_send(ctx) != NGX_OK) {
            ngx_http_waf_close_connection(ctx);
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }

        return NGX_OK;
    }

    if (pc->connection != NULL) {
        ngx_close_connection(pc->connection);
        pc->connection = NULL;
    }

    if (rc == NGX_BUSY) {
        ngx_http_waf_debug(ctx->log, "VIGILD backend is busy: %V", pc->name);
        return NGX_ERROR;
    }

    if (err == NGX_EAGAIN) {
        ngx_http_waf_debug(ctx->log, "VIGILD backend is not ready: %V",
                           pc->name);
        return NGX_ERROR;
    }

    ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                  "Failed to connect VIGILD backend: %V (%s), rc: %d",
                  pc->name, strerror(err), (int) rc);

    return NGX_HTTP_SERVICE_UNAVAILABLE;
}


ngx_int_t
ngx_http_waf_send(ngx_http_waf_ctx_t *ctx)
{
    if (ctx->done) {
        return ngx_http_waf_sync_send_response(ctx) == 0 ? NGX_OK : NGX_ERROR;
    }

    return ngx_http_waf_send_request(ctx);
}


ngx_int_t
ngx_http_waf_send_request(ngx_http_waf_ctx_t *ctx)
{
    u_char              *p;
    size_t               size;
    ngx_buf_t           *b;
    ngx_chain_t         *cl;
    ngx_http_request_t  *r;
    Waf__RequestPhase    msg = WAF__REQUEST_PHASE__INIT;

    r = ctx->request;

    if (ngx_http_waf_resolve_in_headers(ctx, &msg) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Failed to append request headers to Protobuf message");
        return NGX_ERROR;
    }

    /* The reader requires the body field: an empty one is still sent. */
    msg.body.data = NULL;
    msg.body.len = 0;

    if (r->request_body && ctx->mcf->process_request_body) {
        if (ctx->body_file) {
            msg.body_file = (char *) ctx->body_file;

        } else {
            size = 0;
            for (cl = r->request_body->bufs; cl; cl = cl->next) {
                b = cl->buf;
                if (b->in_file) {
                    ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                                  "WAF: request body contains file data");
                    return NGX_ERROR;
                }
                size += ngx_buf_size(b);
            }

            ngx_http_waf_debug(ctx->log, "WAF: request body size %uz bytes",
                               size);

            if (size) {
                p = ngx_palloc(r->pool, size);
                if (p == NULL) {
                    ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                                  "WAF: failed to allocate memory for request "
                                  "body");
                    return NGX_ERROR;
                }

                msg.body.data = p;
                msg.body.len = size;

                for (cl = r->request_body->bufs; cl; cl = cl->next) {
                    b = cl->buf;
                    p = ngx_cpymem(p, b->pos, b->last - b->pos);
                }
            }
        }
    }

    if (ngx_http_waf_frame(ctx, WAF__MESSAGE_TYPE__REQUEST,
                           (const ProtobufCMessage *) &msg)
        != NGX_OK)
    {
        return NGX_ERROR;
    }

    ngx_http_waf_debug(ctx->log, "Serialized WAF request (Protobuf): %uz",
                       ngx_http_waf_buf_get_used_space(ctx->tx));

    return ngx_http_waf_add_write_event(ctx);
}


/* Exchange */

static void
ngx_http_waf_fail(ngx_http_waf_ctx_t *ctx)
{
    ctx->page_len = 0;
    ctx->done = 0;
    ctx->failed = 1;

    ngx_http_waf_close_connection(ctx);
    ngx_http_waf_resume(ctx->request);
}


void
ngx_http_waf_write_handler(ngx_event_t *wev)
{
    ssize_t              n;
    size_t               size;
    ngx_err_t            err;
    ngx_connection_t    *c;
    ngx_http_waf_ctx_t  *ctx;

    c = wev->data;
    ctx = c->data;

    if (wev->timer_set) {
        ngx_del_timer(wev);
    }

    if (!ctx->write_armed) {
        return;
    }

    if (wev->eof) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "Failed to send WAF request %s (EOF)",
                      strerror(ngx_socket_errno));
        ngx_http_waf_fail(ctx);
        return;
    }

    if (wev->timedout) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "Failed to send WAF request: timeout");
        ngx_http_waf_fail(ctx);
        return;
    }

    size = ngx_http_waf_buf_get_used_space(ctx->tx);
    ngx_http_waf_debug(ctx->log, "Sending request to VIGILD, length: %uz",
                       size);

    while (size > 0) {
        n = send(c->fd, ctx->tx->pos, size, MSG_NOSIGNAL);

        if (n == -1) {
            err = ngx_socket_errno;

            if (err == NGX_EINTR) {
                continue;
            }

            if (err == NGX_EAGAIN) {
                wev->ready = 0;
                if (ngx_http_waf_wait(ctx, wev, 1) != NGX_OK) {
                    ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                                  "Failed to re-register write event.");
                    ngx_http_waf_fail(ctx);
                }
                return;
            }

            ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                          "Failed to send WAF request: %s", strerror(err));
            ngx_http_waf_fail(ctx);
            return;
        }

        ngx_http_waf_buf_advance(ctx->tx, n);
        size = ngx_http_waf_buf_get_used_space(ctx->tx);
    }

    (void) ngx_http_waf_buf_is_empty(ctx->tx);

    ngx_log_error(NGX_LOG_INFO, ctx->log, 0, "Request sent to VIGILD backend");

    ngx_http_waf_disable_write_event(ctx);

    if (ngx_http_waf_add_read_event(ctx) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Failed to re-register read event.");
        ngx_http_waf_fail(ctx);
    }
}


void
ngx_http_waf_read_handler(ngx_event_t *rev)
{
    ssize_t              n;
    ngx_int_t            rc;
    ngx_err_t            err;
    ngx_buf_t           *rx;
    ngx_connection_t    *c;
    ngx_http_waf_ctx_t  *ctx;

    c = rev->data;
    ctx = c->data;

    if (rev->timer_set) {
        ngx_del_timer(rev);
    }

    if (!ctx->read_armed) {
        return;
    }

    if (rev->timedout) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "Failed to receive WAF response: timeout");
        ngx_http_waf_fail(ctx);
        return;
    }

    rx = ngx_http_waf_get_or_create_rx_buf(ctx, NGX_HTTP_WAF_RX_SIZE);
    if (rx == NULL) {
        ngx_http_waf_fail(ctx);
        return;
    }

    for ( ;; ) {
        ngx_http_waf_debug(ctx->log,
                           "Reading WAF response, rx_used: %uz, rx_avail: %uz",
                           ngx_http_waf_buf_get_used_space(rx),
                           ngx_http_waf_buf_get_avail_space(rx));

        if (ngx_http_waf_buf_get_avail_space(rx) == 0
            && ngx_http_waf_buf_reclaim_space(ctx->pool, ctx->log, rx)
               != NGX_OK)
        {
            ngx_http_waf_fail(ctx);
            return;
        }

        n = recv(c->fd, rx->last, ngx_http_waf_buf_get_avail_space(rx), 0);

        if (n == 0) {
            ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                          "Failed to receive WAF response: EOF");
            ngx_http_waf_fail(ctx);
            return;
        }

        if (n == -1) {
            err = ngx_socket_errno;

            if (err == NGX_EINTR) {
                continue;
            }

            if (err == NGX_EAGAIN) {
                rev->ready = 0;
                if (ngx_http_waf_wait(ctx, rev, 0) != NGX_OK) {
                    ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                                  "Failed to re-register read event.");
                    ngx_http_waf_fail(ctx);
                }
                return;
            }

            ngx_log_error(NGX_LOG_WARN, ctx->log, err,
                          "Failed to receive VIGILD response");
            ngx_http_waf_fail(ctx);
            return;
        }

        rx->last += n;

        rc = ngx_http_waf_process_response(ctx, rx);
        if (rc != NGX_AGAIN) {
            break;
        }
    }

    ngx_http_waf_clear_connection_events(ctx);

    if (rc == NGX_HTTP_OK) {
        if (ctx->page_len) {
            ngx_http_waf_send_page(ctx);
            return;
        }

        if (!ctx->done) {
            ctx->done = 1;
            ngx_http_waf_buf_reset(rx);
            ngx_http_waf_resume(ctx->request);
        }

        return;
    }

    ngx_http_waf_finalize_request(ctx, rc);
}


/* Verdicts */

static ngx_table_elt_t *
ngx_http_waf_find_out_header(ngx_http_request_t *r, const char *name,
    size_t len)
{
    ngx_uint_t        i;
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;

    for (part = &r->headers_out.headers.part; part; part = part->next) {
        h = part->elts;
        for (i = 0; i < part->nelts; i++) {
            if (h[i].key.len == len
                && ngx_strncasecmp(h[i].key.data, (u_char *) name, len) == 0)
            {
                return &h[i];
            }
        }
    }

    return NULL;
}


static ngx_table_elt_t *
ngx_http_waf_push_out_header(ngx_http_request_t *r, const char *name,
    size_t nlen, u_char *value, size_t vlen)
{
    ngx_table_elt_t  *h;

    h = ngx_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return NULL;
    }

    h->hash = 1;
    h->key.data = (u_char *) name;
    h->key.len = nlen;
    h->value.data = value;
    h->value.len = vlen;
    h->lowcase_key = NULL;

    return h;
}


/*
 * Adds the daemon's headers to the response. With pass rules (the request goes on) the
 * client-address header is never taken over; otherwise only CR/LF values are refused.
 */
static ngx_int_t
ngx_http_waf_merge_headers(ngx_http_waf_ctx_t *ctx, ngx_uint_t pass)
{
    size_t               i, klen, vlen;
    Waf__Header         *wh;
    ngx_table_elt_t     *h;
    ngx_http_request_t  *r;

    r = ctx->request;

    if (ctx->reply == NULL) {
        return NGX_OK;
    }

    for (i = 0; i < ctx->reply->n_headers; i++) {
        wh = ctx->reply->headers[i];
        if (wh == NULL || wh->key == NULL) {
            continue;
        }

        klen = ngx_strlen(wh->key);

        if (pass && klen == 15
            && ngx_strncasecmp((u_char *) wh->key,
                               (u_char *) "X-Forwarded-For", 15) == 0)
        {
            continue;
        }

        /* A name with CR/LF would split the response just as a value would. */
        if (wh->value == NULL || vigil_waf_has_crlf(wh->value)
            || vigil_waf_has_crlf(wh->key))
        {
            ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                          "Dropping vigild header '%s' with CR/LF in value",
                          wh->key);
            continue;
        }

        vlen = ngx_strlen(wh->value);

        h = ngx_http_waf_find_out_header(r, wh->key, klen);
        if (h != NULL) {
            h->value.data = (u_char *) wh->value;
            h->value.len = vlen;
            continue;
        }

        if (ngx_http_waf_push_out_header(r, wh->key, klen, (u_char *) wh->value,
                                         vlen)
            == NULL)
        {
            ngx_log_error(NGX_LOG_ERR, ctx->log, 0, "Unable to add header '%s'",
                          wh->key);
            if (pass) {
                ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                              "Failed to update headers");
                return NGX_HTTP_INTERNAL_SERVER_ERROR;
            }
            return NGX_ERROR;
        }
    }

    return NGX_OK;
}


/* The target and cookie were checked when the reply arrived (ngx_http_waf_refuse). */
static ngx_int_t
ngx_http_waf_redirect(ngx_http_waf_ctx_t *ctx, ngx_int_t status)
{
    Waf__Response  *reply = ctx->reply;

    ctx->location.data = (u_char *) reply->data;
    ctx->location.len = ngx_strlen(reply->data);

    if (vigil_waf_str_present(reply->splash_cookie)) {
        ctx->redirect_cookie.data = (u_char *) reply->splash_cookie;
        ctx->redirect_cookie.len = ngx_strlen(reply->splash_cookie);
    }

    ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                  "VIGILD redirect request: %D; %V -> %V",
                  (int32_t) reply->status_code, &ctx->request->uri,
                  &ctx->location);

    return status;
}


/*
 * A reply the module cannot apply as it stands (an action it does not know, a redirect
 * without a usable target or with CR/LF, a page without HTML) lets the request pass after its
 * log line: the firewall fails open, never with an error page or an empty answer. No log
 * phase follows, since the daemon expects one only after a passing answer.
 */
static ngx_uint_t
ngx_http_waf_refuse(ngx_http_waf_ctx_t *ctx)
{
    Waf__Response  *reply = ctx->reply;

    switch (vigil_waf_reply_check(reply)) {

    case VIGIL_WAF_REPLY_USABLE:
        return 0;

    case VIGIL_WAF_REPLY_UNKNOWN_ACTION:
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "Unexpected VIGILD action: %d", (int) reply->action);
        break;

    case VIGIL_WAF_REPLY_NO_TARGET:
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Slash redirect without location header");
        break;

    case VIGIL_WAF_REPLY_CRLF_TARGET:
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "CR/LF in redirect Location; refusing");
        break;

    case VIGIL_WAF_REPLY_CRLF_COOKIE:
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "CR/LF in redirect Set-Cookie; refusing");
        break;

    case VIGIL_WAF_REPLY_NO_PAGE:
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Slash screen without HTML data");
        break;
    }

    ctx->unapplied = 1;

    return 1;
}


static ngx_int_t
ngx_http_waf_apply_action(ngx_http_waf_ctx_t *ctx)
{
    ngx_int_t            rc, status;
    ngx_buf_t           *b;
    Waf__Response       *reply;
    ngx_http_request_t  *r;

    r = ctx->request;
    reply = ctx->reply;

    switch (reply->action) {

    case WAF__ACTION__ALLOW:
    case WAF__ACTION__WHITE:
    case WAF__ACTION__REMOTE_PROXY:
    case WAF__ACTION__WHITE_STATIC:
        ngx_log_error(NGX_LOG_INFO, ctx->log, 0, "VIGILD allow: %V", &r->uri);

        if (reply->splash_cookie != NULL && reply->splash_cookie[0] != '\0') {
            if (vigil_waf_has_crlf(reply->splash_cookie)) {
                ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                              "Dropping wl-domain cookie with CR/LF in value");
            } else {
                ctx->wl_cookie.data = (u_char *) reply->splash_cookie;
                ctx->wl_cookie.len = ngx_strlen(reply->splash_cookie);
            }
        }

        rc = ngx_http_waf_merge_headers(ctx, 1);
        return rc == NGX_OK ? NGX_HTTP_OK : rc;

    case WAF__ACTION__DENY:
    case WAF__ACTION__DROP:
    case WAF__ACTION__BLACK_DENY:
    case WAF__ACTION__DENY_LOCAL:
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0, "VIGILD deny: %V", &r->uri);

        if (reply->status_code <= 0) {
            return NGX_HTTP_FORBIDDEN;
        }

        if (reply->status_code == NGX_HTTP_OK) {
            rc = ngx_http_waf_merge_headers(ctx, 1);
            return rc == NGX_OK ? NGX_HTTP_OK : rc;
        }

        return reply->status_code;

    case WAF__ACTION__REDIRECT:
        status = reply->status_code;
        if (status != NGX_HTTP_MOVED_PERMANENTLY
            && status != NGX_HTTP_MOVED_TEMPORARILY
            && status != NGX_HTTP_SEE_OTHER
            && status != NGX_HTTP_NOT_MODIFIED
            && status != NGX_HTTP_PERMANENT_REDIRECT)
        {
            status = NGX_HTTP_TEMPORARY_REDIRECT;
        }
        return ngx_http_waf_redirect(ctx, status);

    case WAF__ACTION__SPLASH_PASS:
        return ngx_http_waf_redirect(ctx, NGX_HTTP_MOVED_TEMPORARILY);

    case WAF__ACTION__ENGINE_OFF:
        ngx_log_error(NGX_LOG_INFO, ctx->log, 0,
                      "VIGILD allow (SecRuleEngine is off): %V", &r->uri);
        ctx->engine_off = 1;
        rc = ngx_http_waf_merge_headers(ctx, 1);
        return rc == NGX_OK ? NGX_HTTP_OK : rc;

    case WAF__ACTION__NOTFOUND:
        ngx_log_error(NGX_LOG_INFO, ctx->log, 0,
                      "VIGILD splash challenge not found: %V", &r->uri);
        return NGX_HTTP_NOT_FOUND;

    case WAF__ACTION__COUNTRY_BLACK_DENY:
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "VIGILD blacklisted country deny: %V", &r->uri);
        return NGX_HTTP_FORBIDDEN;

    case WAF__ACTION__GRAYLIST:
    case WAF__ACTION__SPLASH:
        b = ngx_calloc_buf(r->pool);
        if (b == NULL) {
            ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                          "Could not allocate splashscreen buffer");
            return NGX_ERROR;
        }

        b->pos = (u_char *) reply->data;
        b->last = b->pos + ngx_strlen(reply->data);
        b->memory = 1;
        b->last_buf = (r == r->main) ? 1 : 0;
        b->last_in_chain = 1;

        ctx->page[0].buf = b;
        ctx->page[0].next = NULL;
        ctx->page[1].buf = NULL;
        ctx->page[1].next = NULL;
        ctx->page_len = b->last - b->pos;

        rc = ngx_http_waf_merge_headers(ctx, 1);
        return rc == NGX_OK ? NGX_HTTP_OK : rc;

    case WAF__ACTION__UNSUPPORTED_TYPE:
        ngx_log_error(NGX_LOG_INFO, ctx->log, 0,
                      "VIGILD unsupported type: %V", &r->uri);
        return NGX_HTTP_UNSUPPORTED_MEDIA_TYPE;

    case WAF__ACTION__BADREQ:
        ngx_log_error(NGX_LOG_INFO, ctx->log, 0,
                      "VIGILD bad splash challenge: %V", &r->uri);
        return NGX_HTTP_BAD_REQUEST;

    default:
        /* ngx_http_waf_refuse let no other action through */
        return NGX_HTTP_OK;
    }
}


ngx_int_t
ngx_http_waf_process_response(ngx_http_waf_ctx_t *ctx, ngx_buf_t *rx)
{
    size_t              used;
    uint32_t            len;
    Waf__Response      *reply;

    used = ngx_http_waf_buf_get_used_space(rx);

    /* The receive buffer's own limit bounds the reply, not the announced length. */
    if (vigil_waf_reply_scan(rx->pos, used, UINT32_MAX, &len) != VIGIL_WAF_OK) {
        if (used < VIGIL_WAF_REPLY_HEADER_SIZE) {
            ngx_http_waf_debug(ctx->log, "Waiting for more data: %uz bytes "
                               "available", used);
            return NGX_AGAIN;
        }

        ngx_http_waf_debug(ctx->log, "Incomplete Protobuf response: %uz from "
                           "%uz bytes", used - 4, (size_t) len);
        return NGX_AGAIN;
    }

    if (used > 4 + (size_t) len) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "WAF: Multiple responses detected in buffer! Expected "
                      "%uD bytes, but buffer %uz bytes. Read the first "
                      "response and omit others.", len, used);
    }

    reply = vigil_waf_response_unpack(&ctx->allocator, rx->pos + 4, len);
    if (reply == NULL) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "Failed to parse VIGILD Protobuf response");
        return NGX_HTTP_OK;
    }

    ctx->reply = reply;

    ngx_http_waf_debug(ctx->log, "Unpacked VIGILD response: id=%s, action=%d",
                       reply->id ? reply->id : "", (int) reply->action);

    if (ngx_http_waf_refuse(ctx)) {
        return NGX_HTTP_OK;
    }

    return ngx_http_waf_apply_action(ctx);
}


ngx_int_t
ngx_http_waf_send_out_chain(ngx_http_waf_ctx_t *ctx)
{
    ngx_int_t            rc;
    ngx_http_request_t  *r;

    r = ctx->request;

    /*
     * The page is handed to nginx's output once; whatever the socket does not take at once
     * stays buffered in nginx and is flushed by its writer, so no byte goes out twice.
     */
    ctx->page_len = 0;

    rc = ngx_http_output_filter(r, &ctx->page[0]);

    if (rc == NGX_ERROR) {
        return NGX_ERROR;
    }

    if (rc == NGX_AGAIN || r->buffered || r->connection->buffered) {
        ngx_http_waf_debug(ctx->log, "Need to send more splashscreen data");
        return NGX_AGAIN;
    }

    return NGX_OK;
}


static void
ngx_http_waf_send_page(ngx_http_waf_ctx_t *ctx)
{
    ngx_int_t            rc;
    ngx_http_request_t  *r;

    r = ctx->request;

    r->headers_out.status = (ctx->reply && ctx->reply->status_code > 0)
                            ? (ngx_uint_t) ctx->reply->status_code
                            : NGX_HTTP_OK;
    r->headers_out.content_length_n = ctx->page_len;

    rc = ngx_http_send_header(r);
    if (rc == NGX_ERROR || rc > NGX_OK) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "Failed to send splashscreen headers");
        ctx->page_len = 0;
        ngx_http_waf_finalize_request(ctx, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (r->header_only) {
        ctx->page_len = 0;
        rc = NGX_OK;

    } else {
        rc = ngx_http_waf_send_out_chain(ctx);
        if (rc == NGX_ERROR) {
            ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                          "Failed to send splashscreen body");
            ctx->finalized = 1;
            ngx_http_waf_close_connection(ctx);
            ngx_http_finalize_request(r, NGX_ERROR);
            ngx_http_run_posted_requests(r->connection);
            return;
        }
    }

    ctx->finalized = 1;
    ngx_http_waf_close_connection(ctx);

    /* Finalizing with data still buffered hands the rest to nginx's writer. */
    {
        ngx_connection_t  *c = r->connection;

        ngx_http_finalize_request(r, NGX_OK);
        ngx_http_run_posted_requests(c);
    }
}


static ngx_int_t
ngx_http_waf_is_redirect(ngx_int_t status)
{
    switch (status) {
    case NGX_HTTP_MOVED_PERMANENTLY:
    case NGX_HTTP_MOVED_TEMPORARILY:
    case NGX_HTTP_SEE_OTHER:
    case NGX_HTTP_NOT_MODIFIED:
    case NGX_HTTP_TEMPORARY_REDIRECT:
    case NGX_HTTP_PERMANENT_REDIRECT:
        return 1;
    }

    return 0;
}


void
ngx_http_waf_finalize_request(ngx_http_waf_ctx_t *ctx, ngx_int_t status)
{
    ngx_int_t            rc;
    ngx_uint_t           i;
    ngx_list_part_t     *part;
    ngx_table_elt_t     *h;
    ngx_connection_t    *c;
    ngx_http_request_t  *r;

    r = ctx->request;
    c = r->connection;

    ngx_http_waf_debug(ctx->log, "Finalizing request, uri: %V, status: %d",
                       &r->uri, (int) status);

    ngx_http_waf_clear_connection_events(ctx);

    if (status != 0 && !(status >= 200 && status <= 300)) {
        for (part = &r->headers_out.headers.part; part; part = part->next) {
            h = part->elts;
            for (i = 0; i < part->nelts; i++) {
                h[i].hash = 0;
            }
        }

        rc = NGX_OK;

        if (ngx_http_waf_is_redirect(status)) {
            r->headers_out.content_length_n = 0;
            r->header_only = 1;
            r->keepalive = 0;

            if (ctx->location.len) {
                h = ngx_http_waf_push_out_header(r, "Location", 8,
                                                 ctx->location.data,
                                                 ctx->location.len);
                if (h == NULL) {
                    rc = NGX_ERROR;
                } else {
                    r->headers_out.location = h;
                }
            }

            if (rc == NGX_OK && ctx->redirect_cookie.len
                && ngx_http_waf_push_out_header(r, "Set-Cookie", 10,
                                                ctx->redirect_cookie.data,
                                                ctx->redirect_cookie.len)
                   == NULL)
            {
                rc = NGX_ERROR;
            }

            if (rc != NGX_OK) {
                status = NGX_HTTP_INTERNAL_SERVER_ERROR;
            }
        }

        if (rc == NGX_OK) {
            (void) ngx_http_waf_merge_headers(ctx, 0);
        }

        ngx_http_waf_close_connection(ctx);
    }

    if (r->header_only) {
        r->headers_out.content_length_n = 0;
        r->headers_out.status = status;

        rc = ngx_http_send_header(r);
        if (rc == NGX_ERROR || rc > NGX_OK) {
            ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                          "Failed to send splash redirect header");
            status = NGX_HTTP_INTERNAL_SERVER_ERROR;

        } else {
            ngx_http_waf_debug(ctx->log, "Sent splash redirect header");
            status = 0;
        }
    }

    ctx->finalized = 1;

    ngx_http_finalize_request(r, status);
    ngx_http_run_posted_requests(c);
}


/* Filters */

static ngx_int_t
ngx_http_waf_header_filter(ngx_http_request_t *r)
{
    ngx_int_t            rc;
    ngx_http_waf_ctx_t  *ctx;

    ctx = NULL;

    if (r == r->main) {
        ctx = ngx_http_waf_get_ctx(r);

        if (ctx != NULL && ctx->wl_cookie.len
            && ngx_http_waf_push_out_header(r, "Set-Cookie", 10,
                                            ctx->wl_cookie.data,
                                            ctx->wl_cookie.len)
               == NULL)
        {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "WAF: failed to allocate Set-Cookie header for "
                          "wl-domain");
        }
    }

    rc = ngx_http_next_header_filter(r);

    /*
     * nginx clears the request's keep-alive flag before the log phase of a connection it keeps
     * open: the log phase reports what the response header told the client.
     */
    if (ctx != NULL) {
        ctx->header_sent = 1;
        ctx->keepalive = r->keepalive;
    }

    return rc;
}


static ngx_int_t
ngx_http_waf_body_filter(ngx_http_request_t *r, ngx_chain_t *in)
{
    size_t               n;
    ngx_buf_t           *b;
    ngx_chain_t         *cl;
    ngx_http_waf_ctx_t  *ctx;

    static ngx_str_t  xmlrpc = ngx_string("/xmlrpc.php");

    if (r != r->main) {
        return ngx_http_next_body_filter(r, in);
    }

    ctx = ngx_http_waf_get_ctx(r);

    if (ctx == NULL || ctx->engine_off || ctx->unapplied
        || ctx->filename.len == 0 || ctx->copy == NULL || ctx->copied)
    {
        return ngx_http_next_body_filter(r, in);
    }

    if (ctx->filename.len < xmlrpc.len
        || ngx_memcmp(ctx->filename.data + ctx->filename.len - xmlrpc.len,
                      xmlrpc.data, xmlrpc.len) != 0)
    {
        ngx_http_waf_debug(ctx->log, "WAF: Filename does not match with "
                           "pattern, skip copy response body");
        return ngx_http_next_body_filter(r, in);
    }

    for (cl = in; cl && ctx->copied < NGX_HTTP_WAF_COPY_SIZE; cl = cl->next) {
        b = cl->buf;

        if (b->in_file || ngx_buf_special(b) || !ngx_buf_in_memory(b)) {
            continue;
        }

        n = ngx_min((size_t) (b->last - b->pos),
                    NGX_HTTP_WAF_COPY_SIZE - ctx->copied);
        ngx_memcpy(ctx->copy + ctx->copied, b->pos, n);
        ctx->copied += n;
    }

    if (ctx->copied) {
        ngx_http_waf_debug(ctx->log, "WAF: Got a copy of the response body, "
                           "%uz bytes", ctx->copied);
    } else {
        ngx_http_waf_debug(ctx->log, "WAF: Response body is empty");
    }

    return ngx_http_next_body_filter(r, in);
}


/* Log phase */

static ngx_int_t
ngx_http_waf_add_out(ngx_http_waf_ctx_t *ctx, Waf__LogPhase *msg,
    const char *key, u_char *value, size_t vlen)
{
    return ngx_http_waf_add_header(ctx, msg->headers, &msg->n_headers, key,
                                   ngx_strlen(key), value, vlen, "Response");
}


ngx_int_t
ngx_http_waf_add_last_modified(ngx_http_waf_ctx_t *ctx, Waf__LogPhase *msg)
{
    u_char              *p;
    ngx_http_request_t  *r = ctx->request;

    if (r->headers_out.last_modified_time == -1) {
        return NGX_OK;
    }

    p = ngx_pnalloc(r->pool, sizeof("Mon, 28 Sep 1970 06:00:00 GMT"));
    if (p == NULL) {
        return NGX_ERROR;
    }

    return ngx_http_waf_add_out(ctx, msg, "Last-Modified", p,
                                ngx_http_time(p,
                                    r->headers_out.last_modified_time) - p);
}


ngx_int_t
ngx_http_waf_add_connection_headers(ngx_http_waf_ctx_t *ctx,
    Waf__LogPhase *msg)
{
    u_char                    *p;
    ngx_uint_t                 keepalive;
    ngx_http_request_t        *r = ctx->request;
    ngx_http_core_loc_conf_t  *clcf;

    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);
    keepalive = ctx->header_sent ? ctx->keepalive : r->keepalive;

    if (keepalive && clcf->keepalive_header) {
        p = ngx_pnalloc(r->pool, sizeof("timeout=") + NGX_TIME_T_LEN);
        if (p == NULL) {
            return NGX_ERROR;
        }

        if (ngx_http_waf_add_out(ctx, msg, "Keep-Alive", p,
                                 ngx_sprintf(p, "timeout=%T",
                                             clcf->keepalive_header) - p)
            != NGX_OK)
        {
            return NGX_ERROR;
        }
    }

    if (r->headers_out.status == NGX_HTTP_SWITCHING_PROTOCOLS) {
        return ngx_http_waf_add_out(ctx, msg, "Connection",
                                    (u_char *) "upgrade", 7);
    }

    if (keepalive) {
        return ngx_http_waf_add_out(ctx, msg, "Connection",
                                    (u_char *) "keep-alive", 10);
    }

    return ngx_http_waf_add_out(ctx, msg, "Connection", (u_char *) "close", 5);
}


ngx_int_t
ngx_http_waf_resolve_out_headers(ngx_http_waf_ctx_t *ctx, Waf__LogPhase *msg)
{
    u_char              *p;
    off_t                len;
    ngx_uint_t           i, count;
    ngx_list_part_t     *part;
    ngx_table_elt_t     *h;
    ngx_http_request_t  *r;
#if (NGX_HTTP_GZIP)
    ngx_http_core_loc_conf_t  *clcf;
#endif

    r = ctx->request;

    count = 0;
    for (part = &r->headers_out.headers.part; part; part = part->next) {
        count += part->nelts;
    }

    /* Room for every synthetic entry below: Server to Vary are ten. */
    ctx->header_capacity = count + 10;
    msg->headers = ngx_palloc(r->pool,
                              ctx->header_capacity * sizeof(Waf__Header *));
    if (msg->headers == NULL) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Failed to allocate memory for response headers");
        return NGX_ERROR;
    }
    msg->n_headers = 0;

    for (part = &r->headers_out.headers.part; part; part = part->next) {
        h = part->elts;
        for (i = 0; i < part->nelts; i++) {
            if (h[i].hash == 0) {
                continue;
            }

            if (ngx_http_waf_add_header(ctx, msg->headers, &msg->n_headers,
                                        (char *) h[i].key.data, h[i].key.len,
                                        h[i].value.data, h[i].value.len,
                                        "Response")
                != NGX_OK)
            {
                return NGX_ERROR;
            }
        }
    }

    if (r->headers_out.server == NULL) {
        if (ngx_http_waf_add_out(ctx, msg, "Server", (u_char *) "nginx", 5)
            != NGX_OK)
        {
            return NGX_ERROR;
        }

    } else if (r->headers_out.server->value.len
               && ngx_http_waf_add_out(ctx, msg, "Server",
                                       r->headers_out.server->value.data,
                                       r->headers_out.server->value.len)
                  != NGX_OK)
    {
        return NGX_ERROR;
    }

    if (ngx_http_waf_add_host_header(ctx, msg->headers, &msg->n_headers,
                                     "Response")
        != NGX_OK)
    {
        return NGX_ERROR;
    }

    if (r->headers_out.date) {
        if (r->headers_out.date->value.len
            && ngx_http_waf_add_out(ctx, msg, "Date",
                                    r->headers_out.date->value.data,
                                    r->headers_out.date->value.len)
               != NGX_OK)
        {
            return NGX_ERROR;
        }

    } else if (ngx_http_waf_add_out(ctx, msg, "Date",
                                    ngx_cached_http_time.data,
                                    ngx_cached_http_time.len)
               != NGX_OK)
    {
        return NGX_ERROR;
    }

    if (r->headers_out.content_type.len
        && ngx_http_waf_add_out(ctx, msg, "Content-Type",
                                r->headers_out.content_type.data,
                                r->headers_out.content_type.len)
           != NGX_OK)
    {
        return NGX_ERROR;
    }

    len = r->headers_out.content_length_n;
    if (len <= 0 && r->upstream && r->upstream->buffer.start) {
        len = r->upstream->buffer.last - r->upstream->buffer.pos;
    }

    if (len > 0) {
        p = ngx_pnalloc(r->pool, NGX_OFF_T_LEN);
        if (p == NULL
            || ngx_http_waf_add_out(ctx, msg, "Content-Length", p,
                                    ngx_sprintf(p, "%O", len) - p)
               != NGX_OK)
        {
            return NGX_ERROR;
        }
    }

    if (ngx_http_waf_add_last_modified(ctx, msg) != NGX_OK) {
        return NGX_ERROR;
    }

    if (ngx_http_waf_add_connection_headers(ctx, msg) != NGX_OK) {
        return NGX_ERROR;
    }

    if (r->chunked
        && ngx_http_waf_add_out(ctx, msg, "Transfer-Encoding",
                                (u_char *) "chunked", 7)
           != NGX_OK)
    {
        return NGX_ERROR;
    }

#if (NGX_HTTP_GZIP)
    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);
    if (r->gzip_vary && clcf->gzip_vary
        && ngx_http_waf_add_out(ctx, msg, "Vary", (u_char *) "Accept-Encoding",
                                15)
           != NGX_OK)
    {
        return NGX_ERROR;
    }
#endif

    return NGX_OK;
}


ngx_int_t
ngx_http_waf_sync_send_response(ngx_http_waf_ctx_t *ctx)
{
    u_char              *p;
    ssize_t              n;
    ngx_http_request_t  *r;
    Waf__LogPhase        msg = WAF__LOG_PHASE__INIT;

    r = ctx->request;

    if (ctx->failed || ctx->peer == NULL) {
        return 0;
    }

    p = ngx_pnalloc(r->pool, NGX_INT_T_LEN + 1);
    if (p == NULL) {
        return -1;
    }
    *ngx_sprintf(p, "%ui", ctx->id) = '\0';

    msg.id = (char *) p;
    msg.server_status_code = (int32_t) r->headers_out.status;
    msg.http_version = ngx_http_waf_http_version(ctx);
    msg.body.data = ctx->copied ? ctx->copy : NULL;
    msg.body.len = ctx->copied;

    if (ngx_http_waf_resolve_out_headers(ctx, &msg) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Failed to append response headers to Protobuf message");
        return -1;
    }

    if (ngx_http_waf_frame(ctx, WAF__MESSAGE_TYPE__LOG,
                           (const ProtobufCMessage *) &msg)
        != NGX_OK)
    {
        return -1;
    }

    ngx_http_waf_debug(ctx->log, "Serialized WAF response (Protobuf): %uz",
                       ngx_http_waf_buf_get_used_space(ctx->tx));

    if (ngx_blocking(ctx->peer->fd) == -1) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Failed to set VIGILD socket to blocking mode: %s",
                      strerror(ngx_socket_errno));
    }

    n = send(ctx->peer->fd, ctx->tx->pos,
             ngx_http_waf_buf_get_used_space(ctx->tx), MSG_NOSIGNAL);

    if (ngx_nonblocking(ctx->peer->fd) == -1) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Failed to set VIGILD socket to non-blocking mode: %s",
                      strerror(ngx_socket_errno));
    }

    if (n <= 0) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "Failed to send response headers to VIGILD: %s",
                      strerror(ngx_socket_errno));
        return -1;
    }

    ngx_http_waf_buf_reset(ctx->tx);

    return 0;
}


ngx_int_t
ngx_http_waf_log_handler(ngx_http_request_t *r)
{
    ngx_http_waf_ctx_t  *ctx;

    ctx = ngx_http_waf_get_ctx(r);

    if (ctx == NULL || ctx->engine_off || ctx->unapplied) {
        return NGX_DECLINED;
    }

    if (ctx->finalized) {
        return NGX_DECLINED;
    }

    /* A request ended while its exchange was still pending has no verdict to audit. */
    if (!ctx->done) {
        return NGX_DECLINED;
    }

    (void) ngx_http_waf_sync_send_response(ctx);

    return NGX_OK;
}


/* Variables */

static ngx_http_waf_ctx_t *
ngx_http_waf_variable_ctx(ngx_http_request_t *r, ngx_http_variable_value_t *v)
{
    ngx_http_waf_ctx_t        *ctx;
    ngx_http_waf_main_conf_t  *mcf;

    mcf = ngx_http_get_module_main_conf(r, ngx_http_vigil_module);

    if (mcf == NULL || !mcf->enabled) {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "WAF: module disabled");
        v->not_found = 1;
        return NULL;
    }

    ctx = ngx_http_waf_get_ctx(r->main);
    if (ctx == NULL) {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "WAF: No context");
        v->not_found = 1;
        return NULL;
    }

    return ctx;
}


static void
ngx_http_waf_set_value(ngx_http_variable_value_t *v, u_char *data, size_t len)
{
    v->data = data;
    v->len = len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
}


static ngx_int_t
ngx_http_waf_verdict_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    const char          *word;
    ngx_http_waf_ctx_t  *ctx;

    ctx = ngx_http_waf_variable_ctx(r, v);
    if (ctx == NULL) {
        return NGX_OK;
    }

    /* A refused reply let the request pass: no verdict was applied. */
    if (ctx->reply == NULL || ctx->unapplied
        || ctx->reply->action == WAF__ACTION__ALLOW)
    {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "WAF: Check verdict: 'none' (no resp data)");
        ngx_http_waf_set_value(v, (u_char *) "none", 4);
        return NGX_OK;
    }

    /* Unlike the access checker, only DENY itself reads "blacklisted" here. */
    word = vigil_waf_verdict_word(ctx->reply->action, 0);
    if (word == NULL) {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "WAF: Check verdict: 'none'");
        ngx_http_waf_set_value(v, (u_char *) "none", 4);
        return NGX_OK;
    }

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "WAF: Check verdict: '%s'", word);
    ngx_http_waf_set_value(v, (u_char *) word, ngx_strlen(word));

    return NGX_OK;
}


static ngx_int_t
ngx_http_waf_captcha_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    u_char               c;
    ngx_http_waf_ctx_t  *ctx;

    ctx = ngx_http_waf_variable_ctx(r, v);
    if (ctx == NULL) {
        return NGX_OK;
    }

    c = (ctx->reply && !ctx->unapplied
         && ctx->reply->action == WAF__ACTION__GRAYLIST) ? '1' : '0';

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "WAF: Check captcha variable: %c", c);

    ngx_http_waf_set_value(v, (u_char *) (c == '1' ? "1" : "0"), 1);

    return NGX_OK;
}


static ngx_int_t
ngx_http_waf_userip_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_http_waf_ctx_t  *ctx;

    ctx = ngx_http_waf_variable_ctx(r, v);
    if (ctx == NULL) {
        return NGX_OK;
    }

    if (ctx->reply && ctx->reply->ip) {
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "RealIP from headers:%s", ctx->reply->ip);
        ngx_http_waf_set_value(v, (u_char *) ctx->reply->ip,
                               ngx_strlen(ctx->reply->ip));
        return NGX_OK;
    }

    if (r->connection->addr_text.len == 0) {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "WAF: No address found");
        v->not_found = 1;
        return NGX_OK;
    }

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "RealIP from source IP: %V", &r->connection->addr_text);
    ngx_http_waf_set_value(v, r->connection->addr_text.data,
                           r->connection->addr_text.len);

    return NGX_OK;
}


static ngx_int_t
ngx_http_waf_enabled_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_http_waf_main_conf_t  *mcf;

    mcf = ngx_http_get_module_main_conf(r, ngx_http_vigil_module);

    ngx_http_waf_set_value(v, (u_char *) ((mcf && mcf->enabled) ? "1" : "0"),
                           1);
    v->no_cacheable = 1;

    return NGX_OK;
}
