/*
 * ngx_http_portcullis_module: nginx access checker of the kelvara-vigild firewall.
 *
 * Asks the daemon for a verdict on every request (one verdict-only RequestPhase without body,
 * one Response, no log phase) from nginx's access phase, without blocking the worker. Blocking,
 * redirect and page answers are applied here, and the verdict is exposed in the variables
 * $access_check_verdict, $access_check_captcha, $access_check_userip and
 * $access_check_enabled. The module fails open: when the daemon cannot be asked, the request
 * goes on and nginx's other access checks decide.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "vigil_ngx.h"
#include "vigil_waf.h"

/* Milliseconds. It is added once to the current time when the connect starts, so connecting,
   writing and reading share this one budget and a slow step leaves less for the next. */
#define NGX_HTTP_PORTCULLIS_TIMEOUT    VIGIL_WAF_TIMEOUT_MS

/* These bits live in flags of the context. FAILED means that no verdict could be had: later runs
   of the access handler decline at once instead of asking the daemon again. */
#define NGX_HTTP_PORTCULLIS_FAILED     0x01
/* Set once the connect has started, even if it is still in progress, and not cleared afterwards.
   It keeps a second run of the access handler from opening another connection. */
#define NGX_HTTP_PORTCULLIS_CONNECTED  0x02
/* Set between sending the headers of a page and finalizing the request, so a repeated call flushes
   buffered output instead of sending the headers twice. */
#define NGX_HTTP_PORTCULLIS_PAGE       0x04
/* Set by the pool clean-up and read back only for a debug line in the access handler. */
#define NGX_HTTP_PORTCULLIS_RECYCLED   0x20
/* The exchange is over and its connection closed. From here on the stored reply is applied again
   on each run, without asking the daemon. */
#define NGX_HTTP_PORTCULLIS_DONE       0x40
/* The splash cookie was already added. An internal redirect applies the same verdict again, and
   without this bit the client would get a second Set-Cookie header. */
#define NGX_HTTP_PORTCULLIS_COOKIE     0x80


/* One instance for the whole http block. It is filled while the configuration is read and only
   read while requests are served. */
typedef struct {
    ngx_flag_t                   enabled;
    ngx_str_t                    url;
    /* Resolved while the configuration is read, so no name lookup happens during a request. The
       connect uses the first entry. */
    ngx_addr_t                  *addrs;
    ngx_uint_t                   naddrs;
    /* Indexes of nginx variables, looked up once after the configuration is parsed so that a
       request can fetch them without a name search. */
    ngx_int_t                    scheme_index;
    ngx_int_t                    host_index;
    ngx_int_t                    request_uri_index;
    ngx_int_t                    server_port_index;
} ngx_http_portcullis_main_conf_t;


/*
 * Kept as the data of a clean-up entry of the request pool: nginx clears module contexts on
 * internal redirects, and the verdict must hold for the whole request.
 */
typedef struct {
    /* NGX_HTTP_PORTCULLIS_* bits, which together with answered tell the access handler how far the
       check has come. */
    ngx_uint_t                   flags;
    /* The request that created the context. The socket handlers only know the connection, and get
       back to the request through this pointer. */
    ngx_http_request_t          *request;
    ngx_peer_connection_t        peer;
    /* The packed request, allocated from the request pool. NULL means it has not been built yet,
       which both socket handlers test. */
    u_char                      *frame;
    size_t                       frame_len;
    /* Bytes of the frame already handed to the socket. The next send starts at this offset. */
    size_t                       sent;
    vigil_waf_reply_reader_t     reader;
    ngx_chain_t                  page[2];
    /* The decoded verdict, or NULL while the exchange runs and after it failed. The verdict code
       and the variable getters read it until the request ends. */
    Waf__Response               *reply;
    /* Set up over the request pool. It serves the copied request strings as well as the reader and
       the unpacked reply. */
    ProtobufCAllocator           allocator;
    ngx_msec_t                   deadline;    /* end of the whole exchange */
    unsigned                     answered:1;  /* reply decoded, or the exchange failed */
} ngx_http_portcullis_ctx_t;


/* Runs before the configuration is parsed, because the variables must be known by the time another
   directive names them. */
static ngx_int_t ngx_http_portcullis_add_variables(ngx_conf_t *cf);
static ngx_int_t ngx_http_portcullis_init(ngx_conf_t *cf);
static void *ngx_http_portcullis_create_main_conf(ngx_conf_t *cf);
static char *ngx_http_portcullis_set(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);

/* State machine that nginx may enter several times for one request. A usual first run connects and
   returns NGX_DONE; the run after the answer closes the connection, sets DONE and applies the
   verdict; a run after an internal redirect finds DONE and applies the same verdict again. */
static ngx_int_t ngx_http_portcullis_handler(ngx_http_request_t *r);
/* The write handler runs first: it builds the frame, sends it and then hands over to the read
   handler. Both leave through ngx_http_portcullis_fail on an error, and both do nothing once
   answered is set. */
static void ngx_http_portcullis_write_handler(ngx_event_t *wev);
static void ngx_http_portcullis_read_handler(ngx_event_t *rev);

static ngx_int_t ngx_http_access_check_userip_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data);
static ngx_int_t ngx_http_access_check_captcha_variable(
    ngx_http_request_t *r, ngx_http_variable_value_t *v, uintptr_t data);
static ngx_int_t ngx_http_access_check_verdict_variable(
    ngx_http_request_t *r, ngx_http_variable_value_t *v, uintptr_t data);
static ngx_int_t ngx_http_access_check_enabled_variable(
    ngx_http_request_t *r, ngx_http_variable_value_t *v, uintptr_t data);


/* Allowed in the http block only and with exactly one argument, so one setting holds for every
   server and location. */
static ngx_command_t  ngx_http_portcullis_commands[] = {

    { ngx_string("portcullis"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_http_portcullis_set,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

      ngx_null_command
};


static ngx_http_module_t  ngx_http_portcullis_module_ctx = {
    ngx_http_portcullis_add_variables,     /* preconfiguration */
    ngx_http_portcullis_init,              /* postconfiguration */

    ngx_http_portcullis_create_main_conf,  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


/* There are no process hooks: each check opens its own connection and closes it again, so nothing
   has to be set up or torn down per worker. */
VIGIL_MODULE_EXPORT ngx_module_t  ngx_http_portcullis_module = {
    NGX_MODULE_V1,
    &ngx_http_portcullis_module_ctx,       /* module context */
    ngx_http_portcullis_commands,          /* module directives */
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


/* Configuration */

static void *
ngx_http_portcullis_create_main_conf(ngx_conf_t *cf)
{
    ngx_http_portcullis_main_conf_t  *mcf;

    /* Zeroed memory, so url, addrs and naddrs start out empty. They are read only when enabled is
       1, and that is set together with them. */
    mcf = ngx_pcalloc(cf->pool, sizeof(ngx_http_portcullis_main_conf_t));
    if (mcf == NULL) {
        return NULL;
    }

    mcf->enabled = 0;
    /* Zero is a valid variable index, so "not looked up yet" needs NGX_ERROR. */
    mcf->scheme_index = NGX_ERROR;
    mcf->host_index = NGX_ERROR;
    mcf->request_uri_index = NGX_ERROR;
    mcf->server_port_index = NGX_ERROR;

    return mcf;
}


/* Takes "off" or the address of the daemon. There is no check for a repeated directive: the last
   one read decides whether the module is on. */
static char *
ngx_http_portcullis_set(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_portcullis_main_conf_t  *mcf = conf;

    ngx_str_t  *value;
    ngx_url_t   u;

    /* Element 0 is the name of the directive, element 1 its argument. */
    value = cf->args->elts;

    if (value[1].len == 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid (empty) access checker parameter");
        return NGX_CONF_ERROR;
    }

    /* The length is compared too, so only the exact word switches the module off; "offline" would
       go on to the address parser. */
    if (value[1].len == 3 && ngx_strncmp(value[1].data, "off", 3) == 0) {
        mcf->enabled = 0;
        return NGX_CONF_OK;
    }

    if (vigil_ngx_parse_checker_url(cf, &value[1], &u) != NGX_OK) {
        return NGX_CONF_ERROR;
    }

    /* The text as configured is kept as the peer name for the connection; the connect itself uses
       addrs. */
    mcf->url = value[1];
    mcf->addrs = u.addrs;
    mcf->naddrs = u.naddrs;
    /* Set last, after parsing succeeded: the access handler takes this flag as proof that addrs is
       filled in. */
    mcf->enabled = 1;

    return NGX_CONF_OK;
}


static ngx_int_t
ngx_http_portcullis_add_variables(ngx_conf_t *cf)
{
    /* Filled by position, and the four getters have the same type, so the compiler would not
       notice two of them being swapped. The order has to match vigil_ngx_variables_t. */
    static const vigil_ngx_variables_t  getters = {
        ngx_http_access_check_userip_variable,
        ngx_http_access_check_captcha_variable,
        ngx_http_access_check_verdict_variable,
        ngx_http_access_check_enabled_variable
    };

    /* Any other result becomes NGX_ERROR and stops the configuration from loading. */
    return vigil_ngx_add_variables(cf, &getters) == VIGIL_NGX_VARIABLES_ADDED ? NGX_OK
                                                                              : NGX_ERROR;
}


/* Runs after the configuration is parsed. The handler is registered even when the module is off;
   the handler itself then declines each request. */
static ngx_int_t
ngx_http_portcullis_init(ngx_conf_t *cf)
{
    ngx_http_handler_pt              *h;
    ngx_http_core_main_conf_t        *cmcf;
    ngx_http_portcullis_main_conf_t  *mcf;

    static ngx_str_t  scheme = ngx_string("scheme");
    static ngx_str_t  host = ngx_string("host");
    static ngx_str_t  request_uri = ngx_string("request_uri");
    static ngx_str_t  server_port = ngx_string("server_port");

    cmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);

    /* nginx calls the handlers of a phase from the last one pushed to the first, so this check
       runs before the access handlers of modules that were initialized earlier. */
    h = ngx_array_push(&cmcf->phases[NGX_HTTP_ACCESS_PHASE].handlers);
    if (h == NULL) {
        ngx_log_error(NGX_LOG_ERR, cf->log, 0,
                      "http_portcullis: cant register access handler");
        return NGX_ERROR;
    }
    *h = ngx_http_portcullis_handler;

    mcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_portcullis_module);

    /* A lookup also marks the variable as used, so it must happen while the configuration is
       loaded; workers only use the stored index. */
    mcf->scheme_index = ngx_http_get_variable_index(cf, &scheme);
    mcf->host_index = ngx_http_get_variable_index(cf, &host);
    mcf->request_uri_index = ngx_http_get_variable_index(cf, &request_uri);
    mcf->server_port_index = ngx_http_get_variable_index(cf, &server_port);

    if (mcf->scheme_index == NGX_ERROR || mcf->host_index == NGX_ERROR
        || mcf->request_uri_index == NGX_ERROR
        || mcf->server_port_index == NGX_ERROR)
    {
        return NGX_ERROR;
    }

    return NGX_OK;
}


/* Context */

static void
ngx_http_portcullis_close_peer(ngx_http_portcullis_ctx_t *ctx)
{
    ngx_connection_t  *c = ctx->peer.connection;

    /* Nothing to close before the connect, after a failed one or on a second call. This makes the
       function fit for each path that ends the exchange. */
    if (c == NULL) {
        return;
    }

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, c->log, 0,
                   "http_portcullis: closing peer connection fd:%d", c->fd);

    /* Besides closing the socket, nginx drops the timers and posted events of the connection here,
       so no handler can later run with a context that is gone. */
    ngx_close_connection(c);
    /* Without this the pool clean-up would close the same connection again. */
    ctx->peer.connection = NULL;
}


/* Runs when the request pool is destroyed, while its memory is still valid. If the client leaves
   in the middle of an exchange, this is what closes the socket to the daemon. The address of this
   function also serves as the mark by which find_ctx knows its entry. */
static void
ngx_http_portcullis_cleanup(void *data)
{
    ngx_http_portcullis_ctx_t  *ctx = data;

    ctx->flags |= NGX_HTTP_PORTCULLIS_RECYCLED;
    ngx_http_portcullis_close_peer(ctx);
}


/*
 * The module context of the request, or the one its pool's clean-up entry keeps when nginx
 * cleared the module contexts (an internal redirect, or a request a filter finalized).
 */
static ngx_http_portcullis_ctx_t *
ngx_http_portcullis_find_ctx(ngx_http_request_t *r)
{
    ngx_pool_cleanup_t         *cln;
    ngx_http_portcullis_ctx_t  *ctx;

    ctx = ngx_http_get_module_ctx(r, ngx_http_portcullis_module);
    if (ctx != NULL) {
        return ctx;
    }

    /* On a plain request a missing context means that none was made yet, so the walk over the
       clean-up list is saved. */
    if (!r->internal && !r->filter_finalize) {
        return NULL;
    }

    for (cln = r->pool->cleanup; cln; cln = cln->next) {
        /* Other modules keep entries in the same list. Comparing the handler address is what makes
           it valid to treat data as this module's context. */
        if (cln->handler == ngx_http_portcullis_cleanup) {
            ctx = cln->data;
            /* Put back into the module slot, so the next lookup returns at the first test. */
            ngx_http_set_ctx(r, ctx, ngx_http_portcullis_module);
            return ctx;
        }
    }

    return NULL;
}


/* Common end of a failed exchange. The connection is freed here, so each caller returns at once
   without touching it. The flags must be set before the request is resumed, because the access
   handler reads them on its next run and then lets the request go on. */
static void
ngx_http_portcullis_fail(ngx_http_portcullis_ctx_t *ctx)
{
    ngx_http_portcullis_close_peer(ctx);
    ctx->flags |= NGX_HTTP_PORTCULLIS_FAILED;
    ctx->answered = 1;
    vigil_ngx_resume(ctx->request);
}


/* Frame */

#define ngx_http_portcullis_field(ctx, field, data, len)                     \
    do {                                                                     \
        if ((len) != 0) {                                                    \
            (field) = vigil_waf_strndup(&(ctx)->allocator, (data), (len));   \
            if ((field) == NULL) {                                           \
                fprintf(stderr, "%s:%d: Unable allocate memory for '%s'.\n", \
                        __func__, __LINE__, #field);                         \
                return NGX_ERROR;                                            \
            }                                                                \
        }                                                                    \
    } while (0)


/* Fills the message, then packs it into ctx->frame. The message lives on the stack and its fields
   are never freed one by one, so string literals and pool copies can be mixed. The field macro
   leaves a field at its initial value when the length is 0, and returns NGX_ERROR from this
   function when a copy fails. */
static ngx_int_t
ngx_http_portcullis_prepare_request(ngx_http_portcullis_ctx_t *ctx)
{
    u_char                           *p;
    size_t                            n;
    ngx_int_t                         port;
    ngx_uint_t                        i, count;
    ngx_list_part_t                  *part;
    ngx_table_elt_t                  *h;
    ngx_connection_t                 *c;
    ngx_http_request_t               *r;
    ngx_http_variable_value_t        *vv;
    ngx_http_portcullis_main_conf_t  *mcf;
    Waf__RequestPhase                 msg = WAF__REQUEST_PHASE__INIT;
    u_char                            addr[NGX_SOCKADDR_STRLEN];

    /* Looked up by name and not by index: asking for the index of a variable no module defines
       would make nginx refuse the configuration, and this one exists only when the realip module
       is built in. */
    static ngx_str_t   realip_remote_addr = ngx_string("realip_remote_addr");
    static ngx_uint_t  realip_key;

    r = ctx->request;
    c = r->connection;
    mcf = ngx_http_get_module_main_conf(r, ngx_http_portcullis_module);

    /* The name is constant, so its hash is computed once per process and then reused; zero means
       not computed yet. */
    if (realip_key == 0) {
        realip_key = ngx_hash_key(realip_remote_addr.data,
                                  realip_remote_addr.len);
    }

    /* id stays empty: the daemon answers a verdict, no transaction */

    vv = ngx_http_get_indexed_variable(r, mcf->host_index);
    if (vv == NULL || vv->not_found) {
        ngx_log_error(NGX_LOG_ERR, c->log, 0, "http_portcullis: no host var found");
        return NGX_ERROR;
    }
    ngx_http_portcullis_field(ctx, msg.server_name, vv->data, vv->len);

    /* The address of the direct peer, before the realip module replaced it. The replaced address
       goes out as real_ip further down. Without realip both fields carry the same address. */
    vv = ngx_http_get_variable(r, &realip_remote_addr, realip_key);
    if (vv != NULL && !vv->not_found && vv->len) {
        ngx_http_portcullis_field(ctx, msg.client_address, vv->data, vv->len);
    } else {
        ngx_http_portcullis_field(ctx, msg.client_address, c->addr_text.data,
                                  c->addr_text.len);
    }
    msg.client_port = ngx_inet_get_port(c->sockaddr);

    /* For a wildcard listen the real local address is not known until it is asked for. This call
       fills in c->local_sockaddr, which the port fallback below also uses. */
    if (ngx_connection_local_sockaddr(c, NULL, 0) == NGX_OK) {
        /* The last argument 0 leaves the port out of the text. The result is not NUL-terminated,
           so its length n must go along with it. */
        n = ngx_sock_ntop(c->local_sockaddr, c->local_socklen, addr,
                          NGX_SOCKADDR_STRLEN, 0);
        ngx_http_portcullis_field(ctx, msg.server_address, addr, n);
    }

    vv = ngx_http_get_indexed_variable(r, mcf->server_port_index);
    port = NGX_ERROR;
    if (vv != NULL && !vv->not_found) {
        /* ngx_atoi gives NGX_ERROR for an empty or non-numeric value, which leads to the fallback
           to the port of the local socket. */
        port = ngx_atoi(vv->data, vv->len);
    }
    if (port == NGX_ERROR && c->local_sockaddr != NULL) {
        port = ngx_inet_get_port(c->local_sockaddr);
    }
    /* The message has no error value for the port: when neither source gives one, 0 goes out. */
    msg.server_port = port == NGX_ERROR ? 0 : (int32_t) port;

    ngx_http_portcullis_field(ctx, msg.http_version, r->http_protocol.data,
                              r->http_protocol.len);
    ngx_http_portcullis_field(ctx, msg.method, r->method_name.data,
                              r->method_name.len);

    /* The target as the client sent it, with its escapes and arguments. The uri field below
       carries the decoded path, which a rewrite may have changed. */
    if (r->unparsed_uri.len) {
        ngx_http_portcullis_field(ctx, msg.unparsed_uri, r->unparsed_uri.data,
                                  r->unparsed_uri.len);
    } else {
        msg.unparsed_uri = "/";
    }

    vv = ngx_http_get_indexed_variable(r, mcf->scheme_index);
    if (vv != NULL && !vv->not_found) {
        ngx_http_portcullis_field(ctx, msg.scheme, vv->data, vv->len);
    } else {
        msg.scheme = "http";
    }

    ngx_http_portcullis_field(ctx, msg.real_ip, c->addr_text.data,
                              c->addr_text.len);

    /* Every header goes out, however many there are: none may slip past the check. */
    count = 0;
    /* nginx keeps headers in a list of blocks, so the total is the sum over the parts: blocks with
       20 and 3 headers give 23 pointers. The fill loop below walks the same parts and so cannot
       pass the end of the array. */
    for (part = &r->headers_in.headers.part; part; part = part->next) {
        count += part->nelts;
    }

    if (count) {
        msg.headers = ngx_palloc(r->pool, count * sizeof(Waf__Header *));
        if (msg.headers == NULL) {
            ngx_log_error(NGX_LOG_ERR, c->log, 0,
                          "http_portcullis: header alloc failed");
            return NGX_ERROR;
        }
    }

    for (part = &r->headers_in.headers.part; part; part = part->next) {
        h = part->elts;
        for (i = 0; i < part->nelts; i++) {
            /* The slot is filled before n_headers is raised, so the counter covers only entries
               that are valid; the array itself is not zeroed. */
            msg.headers[msg.n_headers] = vigil_waf_header_new(
                &ctx->allocator, h[i].key.data, h[i].key.len, h[i].value.data,
                h[i].value.len);
            if (msg.headers[msg.n_headers] == NULL) {
                ngx_log_error(NGX_LOG_ERR, c->log, 0,
                              "http_portcullis: header alloc failed");
                return NGX_ERROR;
            }

            ngx_log_debug2(NGX_LOG_DEBUG_HTTP, c->log, 0,
                           "http_portcullis: added header '%V':'%V'",
                           &h[i].key, &h[i].value);
            msg.n_headers++;
        }
    }

    /* body: present and empty; body_file, filename, location_name: empty */
    msg.body.data = NULL;
    msg.body.len = 0;

    ngx_http_portcullis_field(ctx, msg.uri, r->uri.data, r->uri.len);

    msg.location_is_re = 0;
    /* An optional protobuf field is packed only when its has_ flag is set. Without it the value on
       the next line would not be sent. */
    msg.has_verdict_only = 1;
    msg.verdict_only = 1;

    if (r->headers_in.server.len) {
        ngx_http_portcullis_field(ctx, msg.request_host,
                                  r->headers_in.server.data,
                                  r->headers_in.server.len);
    }

    ngx_log_debug4(NGX_LOG_DEBUG_HTTP, c->log, 0,
                   "http_portcullis: client_address='%s' server_name='%s' "
                   "unparsed_uri='%s' real_ip='%s'",
                   msg.client_address ? msg.client_address : "",
                   msg.server_name ? msg.server_name : "",
                   msg.unparsed_uri, msg.real_ip ? msg.real_ip : "");

    /* n, which held the length of the address text, is now the size of the frame. The message must
       not change between this call and the packing below, or the buffer would no longer fit. */
    n = vigil_waf_frame_size((const ProtobufCMessage *) &msg);

    p = ngx_pnalloc(r->pool, n);
    if (p == NULL) {
        fprintf(stderr, "%s:%d: Unable allocate memory for '%s'.\n", __func__,
                __LINE__, "frame");
        return NGX_ERROR;
    }

    /* From here on the frame counts as built. A later call of the write handler continues it and
       does not pack a new one. */
    ctx->frame = p;
    ctx->frame_len = vigil_waf_frame_pack(WAF__MESSAGE_TYPE__REQUEST,
                                          (const ProtobufCMessage *) &msg, p);
    ctx->sent = 0;

    return NGX_OK;
}


/* Exchange */

static ngx_int_t
ngx_http_portcullis_connect(ngx_http_request_t *r,
    ngx_http_portcullis_ctx_t *ctx, ngx_http_portcullis_main_conf_t *mcf)
{
    ngx_int_t          rc;
    ngx_uint_t         level;
    ngx_connection_t  *c;

    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "http_portcullis: connecting to vigild...");

    /* Starts a non-blocking connect and installs both handlers. NGX_OK also covers a connect still
       in progress; if that fails later, the write handler finds out. */
    ngx_memzero(&ctx->peer, sizeof(ngx_peer_connection_t));
    ctx->peer.sockaddr = mcf->addrs[0].sockaddr;
    ctx->peer.socklen = mcf->addrs[0].socklen;
    ctx->peer.name = &mcf->url;
    /* The address is already set above, so this stock callback has nothing to choose. */
    ctx->peer.get = ngx_event_get_peer;
    ctx->peer.log = r->connection->log;
    ctx->peer.log_error = NGX_ERROR_ERR;

    /* An unreachable daemon should leave this module's own line only. */
    level = r->connection->log->log_level;
    r->connection->log->log_level = NGX_LOG_EMERG;

    rc = ngx_event_connect_peer(&ctx->peer);

    /* Restored before the result is checked, or the error line below would be suppressed as well.
       The log belongs to the client connection and serves the rest of the request. */
    r->connection->log->log_level = level;

    /* NGX_AGAIN is missing here on purpose of the protocol: it only says that the connect has not
       finished yet. */
    if (rc == NGX_ERROR || rc == NGX_BUSY || rc == NGX_DECLINED) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "http_portcullis: Unable to connect to access checker.");
        ngx_http_portcullis_close_peer(ctx);
        return NGX_ERROR;
    }

    c = ctx->peer.connection;
    /* The handlers get the context from here, not the request as on a client connection. */
    c->data = ctx;
    /* Borrowed from the request: closing the connection does not destroy this pool. */
    c->pool = r->pool;
    c->log = r->connection->log;
    c->read->log = c->log;
    c->write->log = c->log;
    c->read->handler = ngx_http_portcullis_read_handler;
    c->write->handler = ngx_http_portcullis_write_handler;

    /* Later timers are set against this same point in time, so a daemon that answers in small
       pieces cannot stretch the wait. */
    ctx->deadline = ngx_current_msec + NGX_HTTP_PORTCULLIS_TIMEOUT;
    vigil_ngx_timer_until(c->write, ctx->deadline);
    ctx->flags |= NGX_HTTP_PORTCULLIS_CONNECTED;

    /* A local socket is writable at once: do not wait for a readiness report. */
    if (c->write->ready) {
        /* Posted and not called directly, so that the access handler can return NGX_DONE first. A
           direct call could fail and resume the request from inside its own phase. */
        ngx_post_event(c->write, &ngx_posted_events);
    }

    return NGX_OK;
}


/* Called when the socket becomes writable, when its timer expires and through the event posted by
   the connect. After a partial send it is entered again and continues where it stopped. */
static void
ngx_http_portcullis_write_handler(ngx_event_t *wev)
{
    ssize_t                     n;
    ngx_connection_t           *c;
    ngx_http_portcullis_ctx_t  *ctx;

    c = wev->data;
    ctx = c->data;

    if (wev->timer_set) {
        ngx_del_timer(wev);
    }

    /* The exchange has ended, but the connection stays open until the access handler runs again,
       so a late event can still arrive here. */
    if (ctx->answered) {
        return;
    }

    if (wev->timedout) {
        ngx_http_portcullis_fail(ctx);
        return;
    }

    /* The write timer was removed above, so the read timer now guards the exchange. At least one
       timer must run until the answer is there, or a silent daemon would hold the request for
       good. */
    if (!c->read->timer_set) {
        vigil_ngx_timer_until(c->read, ctx->deadline);
    }

    if (wev->eof || wev->error) {
        ngx_log_error(NGX_LOG_ERR, c->log, 0,
                      "http_portcullis: vigild writing failed%s",
                      wev->eof ? ": EOF" : "");
        ngx_http_portcullis_fail(ctx);
        return;
    }

    /* Built on the first writable event and not before the connect, so a refused connection costs
       no copying. */
    if (ctx->frame == NULL && ngx_http_portcullis_prepare_request(ctx) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, c->log, 0,
                      "http_portcullis: vigild req preparation failed");
        ngx_http_portcullis_fail(ctx);
        return;
    }

    while (ctx->sent < ctx->frame_len) {
        /* With a frame of 1000 bytes and a first send of 600, sent becomes 600 and the next round
           offers the remaining 400 from that offset. */
        n = c->send(c, ctx->frame + ctx->sent, ctx->frame_len - ctx->sent);

        /* The socket buffer is full. The frame and the offset stay in the context, and the next
           write event goes on from there. This test must come before the one for n <= 0, since
           NGX_AGAIN is negative too. */
        if (n == NGX_AGAIN) {
            vigil_ngx_timer_until(wev, ctx->deadline);
            if (ngx_handle_write_event(wev, 0) != NGX_OK) {
                ngx_log_error(NGX_LOG_ERR, c->log, 0,
                              "http_portcullis: vigild write handler failed");
                ngx_http_portcullis_fail(ctx);
            }
            return;
        }

        if (n == NGX_ERROR || n <= 0) {
            ngx_log_error(NGX_LOG_WARN, c->log, 0,
                          "http_portcullis: vigild req writing failed");
            ngx_http_portcullis_fail(ctx);
            return;
        }

        ctx->sent += n;
    }

    /* All written: level-triggered event methods would report readiness forever. */
    if (wev->active && (ngx_event_flags & NGX_USE_LEVEL_EVENT)) {
        ngx_del_event(wev, NGX_WRITE_EVENT, 0);
    }

    /* The answer may already be there: read it without waiting for a new report. */
    if (c->read->ready) {
        /* The read handler puts off a report that comes before the frame is fully sent. With
           edge-triggered events it is not repeated, so the handler has to be started from here. */
        ngx_post_event(c->read, &ngx_posted_events);
    }
}


/* Collects the reply in as many calls as it takes, decodes it and wakes the request. The reader
   keeps its position in the context between calls. */
static void
ngx_http_portcullis_read_handler(ngx_event_t *rev)
{
    size_t                      want;
    ssize_t                     n;
    ngx_int_t                   rc;
    ngx_uint_t                  had_length;
    uint8_t                    *dst;
    ngx_connection_t           *c;
    ngx_http_portcullis_ctx_t  *ctx;

    c = rev->data;
    ctx = c->data;

    if (rev->timer_set) {
        ngx_del_timer(rev);
    }

    if (ctx->answered) {
        return;
    }

    if (rev->timedout) {
        ngx_http_portcullis_fail(ctx);
        return;
    }

    if (rev->eof || rev->error) {
        ngx_log_error(NGX_LOG_ERR, c->log, 0,
                      "http_portcullis: vigild read failed%s",
                      rev->eof ? ": EOF" : "");
        ngx_http_portcullis_fail(ctx);
        return;
    }

    /* The request is not fully written yet: its own handler comes first. */
    if (ctx->sent < ctx->frame_len || ctx->frame == NULL) {
        /* The NULL test in the condition covers the time before the frame is built: sent and
           frame_len are both 0 then, and 0 < 0 would let the read go ahead. The timer was removed
           above and must be set again. */
        vigil_ngx_timer_until(rev, ctx->deadline);
        return;
    }

    /* Start value for the case that the first recv has nothing to give: the code after the loop
       then waits for more. */
    rc = VIGIL_WAF_AGAIN;

    /* The reader tells where the next bytes go and how many it can take, so recv never writes past
       its buffer. */
    while ((want = vigil_waf_reply_reader_space(&ctx->reader, &dst)) > 0) {
        n = c->recv(c, dst, want);

        if (n == NGX_AGAIN) {
            break;
        }

        /* The daemon closed the connection before the reply was complete. */
        if (n == 0) {
            ngx_log_error(NGX_LOG_ERR, c->log, 0,
                          "http_portcullis: vigild read failed: EOF");
            ngx_http_portcullis_fail(ctx);
            return;
        }

        if (n == NGX_ERROR) {
            ngx_log_error(NGX_LOG_WARN, c->log, 0,
                          "http_portcullis: vigild resp reading failed");
            ngx_http_portcullis_fail(ctx);
            return;
        }

        /* Noted before the advance, so that the debug line appears only in the round that
           completes the length. */
        had_length = ctx->reader.have_length;
        rc = vigil_waf_reply_reader_advance(&ctx->reader, n, &ctx->allocator);

        if (!had_length && ctx->reader.have_length) {
            ngx_log_debug0(NGX_LOG_DEBUG_HTTP, c->log, 0,
                           "http_portcullis: vigild resp hdr read");
        }

        if (rc == VIGIL_WAF_TOO_LARGE) {
            ngx_log_error(NGX_LOG_ERR, c->log, 0,
                          "http_portcullis: vigild response too large: %uz",
                          (size_t) ctx->reader.payload_len);
            ngx_http_portcullis_fail(ctx);
            return;
        }

        if (rc == VIGIL_WAF_NOMEM) {
            ngx_log_debug0(NGX_LOG_DEBUG_HTTP, c->log, 0,
                           "http_portcullis: vigild resp alloc failed");
            ngx_http_portcullis_fail(ctx);
            return;
        }

        if (rc == VIGIL_WAF_OK) {
            break;
        }
    }

    /* The reply is still incomplete. The timer was removed on entry and is set again with the old
       deadline, then the read event is registered for the next bytes. */
    if (rc != VIGIL_WAF_OK) {
        if (!rev->timer_set) {
            vigil_ngx_timer_until(rev, ctx->deadline);
        }

        if (ngx_handle_read_event(rev, 0) != NGX_OK) {
            ngx_log_error(NGX_LOG_ERR, c->log, 0,
                          "http_portcullis: vigild read handler failed");
            ngx_http_portcullis_fail(ctx);
        }

        return;
    }

    ctx->reply = vigil_waf_response_unpack(&ctx->allocator, ctx->reader.payload,
                                           ctx->reader.payload_len);
    if (ctx->reply == NULL) {
        ngx_log_error(NGX_LOG_ERR, c->log, 0,
                      "http_portcullis: vigild resp unpacking failed");
        ngx_http_portcullis_fail(ctx);
        return;
    }

    /* Must be set before the request is resumed: the access handler would otherwise take the
       exchange as still running and go on waiting. The connection is left open here and closed by
       that handler. */
    ctx->answered = 1;

    if (c->write->timer_set) {
        ngx_del_timer(c->write);
    }

    vigil_ngx_resume(ctx->request);
}


/* Verdicts */

static ngx_int_t
ngx_http_portcullis_add_header(ngx_http_request_t *r, const char *name,
    const char *value)
{
    /* Adds one header from the daemon to the response and returns 0 or -1. A value with a line
       break is refused, because it would end the header early and let the rest pass as further
       headers. */
    if (value == NULL) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "http_portcullis: refusing NULL value for header '%s'",
                      name);
        return -1;
    }

    if (vigil_waf_has_crlf(value)) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "http_portcullis: refusing header '%s' with CR/LF in "
                      "value", name);
        return -1;
    }

    if (vigil_ngx_push_header(r, (u_char *) name, ngx_strlen(name), (u_char *) value,
                              ngx_strlen(value))
        == NULL)
    {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "http_portcullis: adding %s header failed", name);
        return -1;
    }

    return 0;
}


/* Puts the headers of the reply into the response. An unusable entry is skipped and the others
   still go out; only a failure to store a header ends the loop with an error. */
static ngx_int_t
ngx_http_portcullis_merge_headers(ngx_http_request_t *r, Waf__Response *reply)
{
    size_t        i;
    Waf__Header  *wh;

    for (i = 0; i < reply->n_headers; i++) {
        wh = reply->headers[i];
        if (wh == NULL || wh->key == NULL) {
            continue;
        }

        if (wh->value == NULL) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "http_portcullis: dropping header '%s' with NULL "
                          "value", wh->key);
            continue;
        }

        /* A name with CR/LF would split the response just as a value would. */
        if (vigil_waf_has_crlf(wh->value) || vigil_waf_has_crlf(wh->key)) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "http_portcullis: dropping header '%s' with CR/LF "
                          "in value", wh->key);
            continue;
        }

        if (vigil_ngx_set_header(r, (u_char *) wh->key, ngx_strlen(wh->key),
                                 (u_char *) wh->value, ngx_strlen(wh->value))
            != NGX_OK)
        {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "http_portcullis: failed to update outgoing headers");
            return NGX_ERROR;
        }
    }

    return NGX_OK;
}


/* Sends the page of a graylist or splash verdict and finalizes the request, which is why NGX_DONE
   is returned. NGX_ERROR leaves finalizing to nginx. */
static ngx_int_t
ngx_http_portcullis_send_page(ngx_http_request_t *r,
    ngx_http_portcullis_ctx_t *ctx)
{
    ngx_int_t       rc;
    ngx_buf_t      *b;
    Waf__Response  *reply = ctx->reply;

    if (!(ctx->flags & NGX_HTTP_PORTCULLIS_PAGE)) {
        /* A code below 1 counts as not given: 0 becomes 200, while 403 is kept. */
        r->headers_out.status = reply->status_code >= 1
                                ? (ngx_uint_t) reply->status_code
                                : NGX_HTTP_OK;
        r->headers_out.content_length_n = reply->data
                                          ? (off_t) ngx_strlen(reply->data)
                                          : 0;

        rc = ngx_http_send_header(r);
        /* A header filter may also return an HTTP status, which is greater than NGX_OK; then no
           page can follow. */
        if (rc == NGX_ERROR || rc > NGX_OK) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "http_portcullis: captcha/splash headers sending "
                          "failed");
            return NGX_ERROR;
        }

        ctx->flags |= NGX_HTTP_PORTCULLIS_PAGE;

        /* Tested after the headers are sent, because nginx's header filter is what sets
           header_only for a HEAD request. */
        if (r->header_only || r->headers_out.content_length_n == 0) {
            /* Cleared before finalizing, since that call may free the pool the context lives in. */
            ctx->flags &= ~NGX_HTTP_PORTCULLIS_PAGE;
            ngx_http_finalize_request(r, NGX_OK);
            return NGX_DONE;
        }

        b = ngx_calloc_buf(r->pool);
        if (b == NULL) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "http_portcullis: could not allocate splashscreen "
                          "output buffer");
            return NGX_ERROR;
        }

        b->pos = (u_char *) reply->data;
        b->last = b->pos + r->headers_out.content_length_n;
        /* Marks the text as memory that filters must not change; it belongs to the decoded reply. */
        b->memory = 1;
        /* Ends the response. Without it nginx would wait for more output. */
        b->last_buf = 1;
        b->last_in_chain = 1;

        ctx->page[0].buf = b;
        ctx->page[0].next = NULL;
        ctx->page[1].buf = NULL;
        ctx->page[1].next = NULL;

        rc = ngx_http_output_filter(r, &ctx->page[0]);

    } else {
        /* nginx keeps what it could not write: flush it, never the page again */
        rc = ngx_http_output_filter(r, NULL);
    }

    if (rc == NGX_ERROR) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "http_portcullis: splash body sending failed");
        return NGX_ERROR;
    }

    if (rc == NGX_AGAIN || r->buffered || r->connection->buffered) {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "http_portcullis: resending splashscreen body");
    }

    /* Finalizing with data still buffered hands the rest to nginx's writer. */
    ctx->flags &= ~NGX_HTTP_PORTCULLIS_PAGE;
    ngx_http_finalize_request(r, rc == NGX_AGAIN ? NGX_OK : rc);

    return NGX_DONE;
}


/* Turns the verdict into a result for the access phase. NGX_DECLINED lets the request go on,
   NGX_DONE means it was finalized here, and NGX_ERROR makes nginx end it. It can run again for the
   same request after an internal redirect. */
static ngx_int_t
ngx_http_portcullis_apply(ngx_http_request_t *r,
    ngx_http_portcullis_ctx_t *ctx)
{
    ngx_int_t       status;
    Waf__Response  *reply = ctx->reply;

    if (reply == NULL) {
        ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                      "http_portcullis: vigild failed");
        return NGX_DECLINED;
    }

    /* Only a plain ALLOW leaves the response headers alone. The other passing actions, and an
       action the switch does not know, still get the headers merged before the request goes on. */
    if (reply->action != WAF__ACTION__ALLOW
        && ngx_http_portcullis_merge_headers(r, reply) != NGX_OK)
    {
        return NGX_ERROR;
    }

    switch (reply->action) {

    case WAF__ACTION__GRAYLIST:
    case WAF__ACTION__SPLASH:
        return ngx_http_portcullis_send_page(r, ctx);

    case WAF__ACTION__ALLOW:
    case WAF__ACTION__WHITE:
    case WAF__ACTION__REMOTE_PROXY:
    case WAF__ACTION__WHITE_STATIC:
        /* Failing to set the cookie is logged but does not stop the request, since the verdict is
           to let it pass. The bit is set only on success, so a later run can try again. */
        if (vigil_waf_str_present(reply->splash_cookie)
            && !(ctx->flags & NGX_HTTP_PORTCULLIS_COOKIE))
        {
            if (ngx_http_portcullis_add_header(r, "Set-Cookie",
                                               reply->splash_cookie)
                != 0)
            {
                ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                              "http_portcullis: failed to set wl-domain "
                              "cookie");
            } else {
                ctx->flags |= NGX_HTTP_PORTCULLIS_COOKIE;
            }
        }
        /* Not NGX_OK: under "satisfy any" that would grant access and skip the remaining checks.
           NGX_DECLINED leaves the decision to them. */
        return NGX_DECLINED;

    case WAF__ACTION__DENY:
    case WAF__ACTION__DROP:
    case WAF__ACTION__BLACK_DENY:
    case WAF__ACTION__DENY_LOCAL:
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "http_portcullis: deny");
        status = NGX_HTTP_FORBIDDEN;
        break;

    case WAF__ACTION__REDIRECT:
        if (reply->data != NULL) {
            (void) ngx_http_portcullis_add_header(r, "Location", reply->data);
        }
        /* 307 makes the client repeat the same method and body at the new address, unlike the 302
           used for a passed splash. */
        status = NGX_HTTP_TEMPORARY_REDIRECT;
        break;

    case WAF__ACTION__NOTFOUND:
        ngx_log_error(NGX_LOG_INFO, r->connection->log, 0,
                      "http_portcullis: splash challenge not found");
        status = NGX_HTTP_NOT_FOUND;
        break;

    case WAF__ACTION__COUNTRY_BLACK_DENY:
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "http_portcullis: blacklisted country deny");
        status = NGX_HTTP_FORBIDDEN;
        break;

    case WAF__ACTION__UNSUPPORTED_TYPE:
        status = NGX_HTTP_UNSUPPORTED_MEDIA_TYPE;
        break;

    case WAF__ACTION__SPLASH_PASS:
        /* Both the target and the cookie are needed, so they are checked before either is added.
           If one is missing, the request goes on as if allowed. */
        if (!vigil_waf_str_present(reply->data)
            || !vigil_waf_str_present(reply->splash_cookie))
        {
            ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                          "http_portcullis: bad slash redirect from vigild");
            return NGX_DECLINED;
        }

        if (ngx_http_portcullis_add_header(r, "Location", reply->data) != 0
            || ngx_http_portcullis_add_header(r, "Set-Cookie",
                                              reply->splash_cookie)
               != 0)
        {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "http_portcullis: captcha/splash preparing failed");
            return NGX_ERROR;
        }

        /* The redirect is sent from here with an empty body, so finalizing below gets NGX_OK and
           nginx does not build a page of its own for the 302. */
        r->header_only = 1;
        r->headers_out.status = NGX_HTTP_MOVED_TEMPORARILY;
        r->headers_out.content_length_n = 0;

        status = ngx_http_send_header(r);
        if (status == NGX_ERROR || status > NGX_OK) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "http_portcullis: splash redirect failed");
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "http_portcullis: captcha/splash headers sending "
                          "failed");
            return NGX_ERROR;
        }

        ngx_http_finalize_request(r, NGX_OK);
        return NGX_DONE;

    case WAF__ACTION__BADREQ:
        ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                      "http_portcullis: bad splash challenge");
        status = NGX_HTTP_BAD_REQUEST;
        break;

    default:
        return NGX_DECLINED;
    }

    /* The status is applied here and not returned to the phase: under "satisfy any" a returned 403
       is only remembered, and another access handler could still let the request in. */
    ngx_http_finalize_request(r, status);

    /* The request may already be freed at this point. NGX_DONE makes the phase engine stop without
       touching it. */
    return NGX_DONE;
}


/* Access phase */

static ngx_int_t
ngx_http_portcullis_handler(ngx_http_request_t *r)
{
    ngx_pool_cleanup_t               *cln;
    ngx_http_portcullis_ctx_t        *ctx;
    ngx_http_portcullis_main_conf_t  *mcf;

    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "http_portcullis: in portcullis_handler");

    mcf = ngx_http_get_module_main_conf(r, ngx_http_portcullis_module);
    /* No context is created when the module is off, so the verdict variables are not found for
       such a request. */
    if (mcf == NULL || !mcf->enabled) {
        return NGX_DECLINED;
    }

    ctx = ngx_http_portcullis_find_ctx(r);

    if (ctx == NULL) {
        /* The context is the data of the clean-up entry, so it lives exactly as long as the
           request pool and outlasts the clearing of the module slots. */
        cln = ngx_pool_cleanup_add(r->pool, sizeof(ngx_http_portcullis_ctx_t));
        if (cln == NULL) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "http_portcullis: handler failed to create context");
            return NGX_ERROR;
        }

        ctx = cln->data;
        /* nginx does not zero this memory, and flags, frame, reply and the peer connection must
           start out empty. */
        ngx_memzero(ctx, sizeof(ngx_http_portcullis_ctx_t));
        ctx->request = r;
        vigil_ngx_allocator_init(&ctx->allocator, r->pool);
        /* Sets the largest reply that is accepted; a longer one ends the exchange as failed. */
        vigil_waf_reply_reader_init(&ctx->reader, VIGIL_WAF_MAX_REPLY_SIZE);

        /* Set after the context is zeroed, so that the clean-up finds a NULL connection and not a
           random pointer if nothing is ever opened. */
        cln->handler = ngx_http_portcullis_cleanup;
        ngx_http_set_ctx(r, ctx, ngx_http_portcullis_module);
    }

    /* Tested before the other states, because CONNECTED and answered stay set after the exchange.
       A denied request thus stays denied when an internal redirect brings it to another location. */
    if (ctx->flags & NGX_HTTP_PORTCULLIS_DONE) {
        ngx_log_debug2(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "http_portcullis: handler is done. Is internal: %i, "
                       "is recycled: %i. Skipping vigild communication",
                       (ngx_int_t) r->internal,
                       (ngx_int_t) ((ctx->flags & NGX_HTTP_PORTCULLIS_RECYCLED)
                                    != 0));
        return ngx_http_portcullis_apply(r, ctx);
    }

    if (ctx->flags & NGX_HTTP_PORTCULLIS_FAILED) {
        ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                      "http_portcullis: skipping check due to last failure");
        return NGX_DECLINED;
    }

    if (ctx->flags & NGX_HTTP_PORTCULLIS_PAGE) {
        if (ctx->reply == NULL) {
            ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                          "http_portcullis: vigild failed");
            return NGX_DECLINED;
        }

        if (vigil_waf_action_shows_page(ctx->reply->action)) {
            return ngx_http_portcullis_send_page(r, ctx);
        }

        return ngx_http_portcullis_apply(r, ctx);
    }

    if (!(ctx->flags & NGX_HTTP_PORTCULLIS_CONNECTED)) {
        if (ngx_http_portcullis_connect(r, ctx, mcf) == NGX_OK) {
            /* Stops the phases for this request without blocking the worker; the socket handlers
               resume it later. */
            return NGX_DONE;
        }

        /* the request goes on at once, as on any later run of this phase */
        ctx->flags |= NGX_HTTP_PORTCULLIS_FAILED;
        ctx->answered = 1;
        ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                      "http_portcullis: skipping check due to last failure");
        return NGX_DECLINED;
    }

    /* Something else may run the phases while the daemon is still working. The request then simply
       keeps waiting. */
    if (!ctx->answered) {
        return NGX_DONE;
    }

    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "http_portcullis: closing connection to vigild...");
    /* Closing and setting DONE come before the verdict is applied, since applying it can finalize
       the request and free the context. */
    ngx_http_portcullis_close_peer(ctx);
    ctx->flags |= NGX_HTTP_PORTCULLIS_DONE;

    return ngx_http_portcullis_apply(r, ctx);
}


/* Variables */

/*
 * The context a verdict getter reads, or NULL with the variable not found: the module is off
 * or the request has no context (the captcha getter logs no line of its own for the latter).
 */
static ngx_http_portcullis_ctx_t *
ngx_http_portcullis_var_ctx(ngx_http_request_t *r, ngx_http_variable_value_t *v,
    const char *getter, ngx_uint_t log_no_ctx)
{
    ngx_http_portcullis_ctx_t        *ctx;
    ngx_http_portcullis_main_conf_t  *mcf;

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0, "%s", getter);

    mcf = ngx_http_get_module_main_conf(r, ngx_http_portcullis_module);
    if (mcf == NULL || !mcf->enabled) {
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "%s: access check disabled. 'Not Found'", getter);
        v->not_found = 1;
        return NULL;
    }

    ctx = ngx_http_portcullis_find_ctx(r);
    if (ctx == NULL) {
        if (log_no_ctx) {
            ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                           "%s: No context. 'Not Found'", getter);
        }
        /* The getters still return NGX_OK in this case: a variable without a value is not an
           error, and the request goes on. */
        v->not_found = 1;
    }

    return ctx;
}


/* Does not go through var_ctx, because this variable has a value even when the module is off or no
   check has run. */
static ngx_int_t
ngx_http_access_check_enabled_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_http_portcullis_main_conf_t  *mcf;

    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "ngx_http_access_check_enabled_variable");

    mcf = ngx_http_get_module_main_conf(r, ngx_http_portcullis_module);

    vigil_ngx_set_enabled(v, mcf != NULL && mcf->enabled);

    return NGX_OK;
}


/* The reply passed on is NULL when the exchange is still running or has failed; the context alone
   does not mean there is a verdict. */
static ngx_int_t
ngx_http_access_check_verdict_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_http_portcullis_ctx_t  *ctx;

    ctx = ngx_http_portcullis_var_ctx(r, v, "ngx_http_access_check_verdict_variable",
                                      1);
    if (ctx != NULL) {
        /* Unlike the WAF connector, the whole deny family reads "blacklisted". */
        vigil_ngx_set_verdict(r, v, ctx->reply, 1, "ngx_http_access_check_verdict_variable");
    }

    return NGX_OK;
}


static ngx_int_t
ngx_http_access_check_captcha_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_http_portcullis_ctx_t  *ctx;

    ctx = ngx_http_portcullis_var_ctx(r, v, "ngx_http_access_check_captcha_variable",
                                      0);
    if (ctx != NULL) {
        vigil_ngx_set_captcha(r, v, ctx->reply, "ngx_http_access_check_captcha_variable");
    }

    return NGX_OK;
}


/* Gives the address named by the daemon, or else the client address nginx knows. A failed check
   therefore still yields an address; the variable is not found only when the module is off or the
   request has no context. */
static ngx_int_t
ngx_http_access_check_userip_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_http_portcullis_ctx_t  *ctx;

    ctx = ngx_http_portcullis_var_ctx(r, v, "ngx_http_access_check_userip_variable",
                                      1);
    if (ctx == NULL) {
        return NGX_OK;
    }

    if (ctx->reply && vigil_waf_str_present(ctx->reply->ip)) {
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "ngx_http_access_check_userip_variable: RealIP from "
                       "headers:%s", ctx->reply->ip);
        /* The text belongs to the decoded reply, which stays in the context for the rest of the
           request. */
        vigil_ngx_set_value(v, (u_char *) ctx->reply->ip, ngx_strlen(ctx->reply->ip));
        return NGX_OK;
    }

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "ngx_http_access_check_userip_variable: RealIP from "
                   "source IP:%V", &r->connection->addr_text);
    vigil_ngx_set_value(v, r->connection->addr_text.data, r->connection->addr_text.len);

    return NGX_OK;
}
