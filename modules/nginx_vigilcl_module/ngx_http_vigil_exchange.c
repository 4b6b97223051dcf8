/*
 * The exchange with the daemon: the connection, the RequestPhase frame, writing it and reading
 * the reply without blocking the worker, every wait ending at the exchange's 2 s deadline.
 * Whatever fails lets the request go on unchecked.
 */

#include "ngx_http_vigil_module.h"

#include <sys/socket.h>


static void ngx_http_vigil_write_handler(ngx_event_t *wev);
static void ngx_http_vigil_read_handler(ngx_event_t *rev);
static ngx_int_t ngx_http_vigil_send_request(ngx_http_vigil_ctx_t *ctx);


/* Message helpers, also for the LogPhase */

char *
ngx_http_vigil_str_dup2(ngx_pool_t *pool, const u_char *data, size_t len)
{
    /* The copy gets len + 1 bytes, so "GET" with len 3 takes 4, the last one the terminating NUL.
       NULL comes back both for empty input and for a failed allocation, and a caller can't tell
       the two apart. A NUL byte inside the data is copied too, but whoever reads the result as a C
       string stops there. */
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


/* Takes an nginx string, which carries a length and need not end in NUL, and follows the same
   rules as ngx_http_vigil_str_dup2: an empty string gives NULL, not "". */
char *
ngx_http_vigil_str_dup(ngx_pool_t *pool, ngx_str_t *s)
{
    return ngx_http_vigil_str_dup2(pool, s->data, s->len);
}


#if (NGX_PCRE)

static ngx_uint_t
ngx_http_vigil_regex_caseless(ngx_regex_t *re)
{
#if (NGX_PCRE2)
    /* PCRE2_INFO_ARGOPTIONS reports the options passed to the compile call, so an "(?i)" written
       inside the pattern itself does not count here. That one is already part of the name and
       needs no second flag. */
    uint32_t  options;

    if (pcre2_pattern_info(re, PCRE2_INFO_ARGOPTIONS, &options) != 0) {
        return 0;
    }

    return (options & PCRE2_CASELESS) != 0;
#else
    unsigned long int  options;

    /* A failed query counts as case-sensitive, which leaves the name without the flag. */
    if (pcre_fullinfo(re->code, re->extra, PCRE_INFO_OPTIONS, &options) != 0) {
        return 0;
    }

    return (options & PCRE_CASELESS) != 0;
#endif
}

#endif


/*
 * The name of the location that serves the request, as the daemon matches it against the file
 * name: a "location ~*" expression was compiled without regard to case, which its name alone
 * does not say, so it goes out with the inline flag "(?i)" in front.
 */
static char *
ngx_http_vigil_location_name(ngx_pool_t *pool, ngx_http_core_loc_conf_t *clcf)
{
#if (NGX_PCRE)
    u_char  *p;

    /* Prefix and exact locations have no regex and go out under their plain name, as does a
       case-sensitive "~" expression. */
    if (clcf->regex != NULL && clcf->name.len
        && ngx_http_vigil_regex_caseless(clcf->regex->regex))
    {
        /* The size is flag, name and NUL: for "~* \.php$" nginx keeps the name "\.php$", so 4 + 6
           + 1 = 11 bytes hold "(?i)\.php$". sizeof counts the literal's own NUL, hence the - 1. */
        p = ngx_pnalloc(pool, sizeof("(?i)") - 1 + clcf->name.len + 1);
        if (p == NULL) {
            return NULL;
        }

        *ngx_cpymem(ngx_cpymem(p, "(?i)", sizeof("(?i)") - 1), clcf->name.data,
                    clcf->name.len) = '\0';

        return (char *) p;
    }
#endif

    return ngx_http_vigil_str_dup(pool, &clcf->name);
}


/* Both the RequestPhase and the LogPhase take their id from here, as decimal text. NULL means that
   the pool had no memory, and both callers then give up their frame. */
char *
ngx_http_vigil_id_text(ngx_http_vigil_ctx_t *ctx)
{
    u_char  *p;

    /* ngx_sprintf writes no terminating NUL, so one byte is reserved for it beyond the longest
       number. */
    p = ngx_pnalloc(ctx->pool, NGX_INT_T_LEN + 1);
    if (p == NULL) {
        return NULL;
    }

    *ngx_sprintf(p, "%ui", ctx->id) = '\0';

    return (char *) p;
}


char *
ngx_http_vigil_http_version(ngx_http_vigil_ctx_t *ctx)
{
    /* nginx keeps the version as major * 1000 + minor: 1001 splits into 1 and 1 for HTTP/1.1, 2000
       into 2 and 0 for HTTP/2. */
    ngx_uint_t  v = ctx->request->http_version;

    return (char *) vigil_waf_http_version(&ctx->allocator, (int) (v / 1000),
                                           (int) (v % 1000));
}


static char *
ngx_http_vigil_variable_text(ngx_http_request_t *r, ngx_str_t *name,
    ngx_uint_t key)
{
    ngx_http_variable_value_t  *vv;

    /* A variable that is unknown, not found or empty gives NULL, so that the caller can fall back
       on another source. key must be the hash of name, since nginx looks the variable up by both. */
    vv = ngx_http_get_variable(r, name, key);
    if (vv == NULL || vv->not_found || vv->len == 0) {
        return NULL;
    }

    return ngx_http_vigil_str_dup2(r->pool, vv->data, vv->len);
}


/* An entry of a message's header list, within the capacity the list was made with. */
ngx_int_t
ngx_http_vigil_add_header(ngx_http_vigil_ctx_t *ctx, Waf__Header **headers,
    size_t *n, const char *key, size_t klen, const u_char *value, size_t vlen,
    const char *what)
{
    Waf__Header  *h;

    /* ctx->header_capacity describes the array of the message being built now. The caller sets it
       when it allocates the array and starts n at 0. The check comes before anything is created,
       so a full list is left as it was. */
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

    /* n grows only once the entry exists, so it counts just the filled slots, even when a later
       header fails. */
    headers[(*n)++] = h;

    return NGX_OK;
}


/* Adds up the parts of the list without looking at the entries. Those nginx has disabled count
   too, which makes the result an upper limit for ngx_http_vigil_add_header_list and fit for sizing
   its array. */
ngx_uint_t
ngx_http_vigil_count_headers(ngx_list_t *list)
{
    ngx_uint_t        count;
    ngx_list_part_t  *part;

    count = 0;
    for (part = &list->part; part; part = part->next) {
        count += part->nelts;
    }

    return count;
}


/* Every entry of an nginx header list; with skip_disabled, not those nginx will not send. */
ngx_int_t
ngx_http_vigil_add_header_list(ngx_http_vigil_ctx_t *ctx, Waf__Header **headers,
    size_t *n, ngx_list_t *list, ngx_uint_t skip_disabled, const char *what)
{
    ngx_uint_t        i;
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;

    for (part = &list->part; part; part = part->next) {
        /* An nginx list is a chain of arrays, so the index starts again at 0 in each part. */
        h = part->elts;
        for (i = 0; i < part->nelts; i++) {
            /* nginx marks a response header it must not send with a hash of 0. The request passes
               skip_disabled as 0 and so reports its entries whatever their hash. */
            if (skip_disabled && h[i].hash == 0) {
                continue;
            }

            if (ngx_http_vigil_add_header(ctx, headers, n, (char *) h[i].key.data,
                                          h[i].key.len, h[i].value.data, h[i].value.len,
                                          what)
                != NGX_OK)
            {
                return NGX_ERROR;
            }
        }
    }

    return NGX_OK;
}


/* The request's Host header, or "localhost" when it has none. */
ngx_int_t
ngx_http_vigil_add_host_header(ngx_http_vigil_ctx_t *ctx, Waf__Header **headers,
    size_t *n, const char *what)
{
    ngx_http_request_t  *r = ctx->request;

    /* A Host header that is present but empty is treated like a missing one here. The lengths 4
       and 9 are those of the literals "Host" and "localhost" without their NUL. */
    if (r->headers_in.host && r->headers_in.host->value.len) {
        return ngx_http_vigil_add_header(ctx, headers, n, "Host", 4,
                                         r->headers_in.host->value.data,
                                         r->headers_in.host->value.len, what);
    }

    return ngx_http_vigil_add_header(ctx, headers, n, "Host", 4,
                                     (u_char *) "localhost", 9, what);
}


/* Request frame */

static ngx_int_t
ngx_http_vigil_resolve_in_headers(ngx_http_vigil_ctx_t *ctx,
    Waf__RequestPhase *msg)
{
    size_t                     n;
    ngx_connection_t          *c;
    ngx_http_request_t        *r;
    ngx_http_core_srv_conf_t  *cscf;
    ngx_http_core_loc_conf_t  *clcf;
    u_char                     addr[NGX_SOCKADDR_STRLEN];

    static ngx_str_t   realip_remote_addr = ngx_string("realip_remote_addr");
    static ngx_str_t   remote_addr = ngx_string("remote_addr");
    static ngx_str_t   request_filename = ngx_string("request_filename");
    static ngx_uint_t  realip_key, remote_key, filename_key;

    /* The hashes are worked out on the first request of a worker process and kept in static
       variables. All three are set together, so a nonzero realip_key stands for the other two as
       well. */
    if (realip_key == 0) {
        realip_key = ngx_hash_key(realip_remote_addr.data,
                                  realip_remote_addr.len);
        remote_key = ngx_hash_key(remote_addr.data, remote_addr.len);
        filename_key = ngx_hash_key(request_filename.data,
                                    request_filename.len);
    }

    r = ctx->request;
    c = r->connection;

    /* The strings put into msg are pool copies or literals, so nothing here is freed one by one.
       They have to last only until the frame is packed, with the exception of filename, which ctx
       keeps using. */
    msg->id = ngx_http_vigil_id_text(ctx);
    if (msg->id == NULL) {
        return NGX_ERROR;
    }

    cscf = ngx_http_get_module_srv_conf(r, ngx_http_core_module);
    if (cscf != NULL && cscf->server_name.len) {
        msg->server_name = ngx_http_vigil_str_dup(r->pool, &cscf->server_name);
    } else {
        msg->server_name = "default";
    }

    /* $realip_remote_addr holds the address the connection came from, even after the realip module
       has replaced the client address; $remote_addr, used for real_ip below, holds the
       replacement. Behind a proxy accepted by that module, client_address is the proxy and real_ip
       the client. In an nginx built without the module the first variable does not exist and the
       connection's address is used. */
    msg->client_address = ngx_http_vigil_variable_text(r, &realip_remote_addr,
                                                       realip_key);
    if (msg->client_address == NULL) {
        msg->client_address = ngx_http_vigil_str_dup(r->pool, &c->addr_text);
    }
    msg->client_port = ngx_inet_get_port(c->sockaddr);

    switch (c->listening->sockaddr->sa_family) {
    case AF_INET:
#if (NGX_HAVE_INET6)
    case AF_INET6:
#endif
        /* The 0 asks for the address without its port, which goes out in a field of its own.
           ngx_sock_ntop does not end the text with NUL, so n must limit the copy. */
        n = ngx_sock_ntop(c->listening->sockaddr, c->listening->socklen, addr,
                          NGX_SOCKADDR_STRLEN, 0);
        msg->server_address = ngx_http_vigil_str_dup2(r->pool, addr, n);
        break;
    /* A listener of another family, such as a Unix socket, leaves the address NULL and is logged,
       but does not end the exchange here. */
    default:
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0, "Unsupported address family: %d",
                      (int) c->listening->sockaddr->sa_family);
        msg->server_address = NULL;
    }
    msg->server_port = ngx_inet_get_port(c->listening->sockaddr);

    msg->http_version = ngx_http_vigil_http_version(ctx);
    msg->method = ngx_http_vigil_str_dup(r->pool, &r->method_name);
    msg->unparsed_uri = ngx_http_vigil_str_dup(r->pool, &r->unparsed_uri);
    msg->scheme = r->schema.len ? ngx_http_vigil_str_dup(r->pool, &r->schema)
                                : "http";

    msg->real_ip = ngx_http_vigil_variable_text(r, &remote_addr, remote_key);
    if (msg->real_ip == NULL) {
        msg->real_ip = ngx_http_vigil_str_dup(r->pool, &c->addr_text);
    }

    /* The two extra slots are for the Host and Transfer-Encoding entries that may be added below:
       5 request headers give an array of 7. Another synthetic entry needs another slot, or
       ngx_http_vigil_add_header refuses it and the whole message fails. */
    ctx->header_capacity = ngx_http_vigil_count_headers(&r->headers_in.headers) + 2;
    msg->headers = ngx_palloc(r->pool,
                              ctx->header_capacity * sizeof(Waf__Header *));
    if (msg->headers == NULL) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Failed to allocate memory for request headers");
        return NGX_ERROR;
    }
    msg->n_headers = 0;

    if (ngx_http_vigil_add_header_list(ctx, msg->headers, &msg->n_headers,
                                       &r->headers_in.headers, 0, "Request")
        != NGX_OK)
    {
        return NGX_ERROR;
    }

    /*
     * The daemon always needs a Host: add one only when the client sent none, so that rules
     * never see a Host header twice (a doubled score would block clean requests).
     */
    if (r->headers_in.host == NULL
        && ngx_http_vigil_add_host_header(ctx, msg->headers, &msg->n_headers,
                                          "Request")
           != NGX_OK)
    {
        return NGX_ERROR;
    }

    if (r->chunked
        && ngx_http_vigil_add_header(ctx, msg->headers, &msg->n_headers,
                                     "Transfer-Encoding", 17,
                                     (u_char *) "chunked", 7, "Request")
           != NGX_OK)
    {
        return NGX_ERROR;
    }

    msg->uri = ngx_http_vigil_str_dup(r->pool, &r->uri);

    msg->filename = ngx_http_vigil_variable_text(r, &request_filename,
                                                 filename_key);
    /* A missing file name is not fatal. ctx->filename becomes empty, and the body filter then
       leaves the response uncopied. */
    if (msg->filename == NULL) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "WAF: Failed to get $request_filename variable!");
        ngx_str_null(&ctx->filename);

    } else {
        /* ctx->filename points at the same bytes as msg->filename rather than at a copy. They come
           from the request's pool, so they outlive msg and are still there when the body filter
           compares the name's ending. */
        ctx->filename.data = (u_char *) msg->filename;
        ctx->filename.len = ngx_strlen(msg->filename);
        ngx_http_vigil_debug(ctx->log, "WAF: Got filename from "
                             "$request_filename: %V", &ctx->filename);
    }

    /*
     * Whatever nginx hands to an application server runs there, whatever its file name: it goes
     * out without a location, which makes the daemon judge it. Elsewhere the location's name
     * lets the daemon tell a script from a file.
     */
    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);
    if (ctx->app) {
        msg->location_name = "";
        msg->location_is_re = 0;

    } else {
        msg->location_name = ngx_http_vigil_location_name(r->pool, clcf);
#if (NGX_PCRE)
        msg->location_is_re = clcf->regex != NULL;
#else
        msg->location_is_re = 0;
#endif
    }

    /* In protobuf-c a has_ flag of 0 keeps an optional field out of the packed message. */
    msg->has_verdict_only = 0;

    /* nginx keeps the host here in lower case and without the port, while the Host entry in the
       header list stays as the client wrote it. Without a host the field keeps its initial value. */
    if (r->headers_in.server.len) {
        msg->request_host = ngx_http_vigil_str_dup(r->pool,
                                                   &r->headers_in.server);
    }

    return NGX_OK;
}


/* The frame of a message in the send buffer, made or enlarged to its size. */
ngx_int_t
ngx_http_vigil_frame(ngx_http_vigil_ctx_t *ctx, Waf__MessageType type,
    const ProtobufCMessage *msg)
{
    size_t      size;
    ngx_buf_t  *tx;

    /* The packing below is not told how much room there is, so the size has to be known and the
       buffer made large enough first. msg must not change between the two calls. */
    size = vigil_waf_frame_size(msg);

    tx = ngx_http_vigil_get_or_create_tx_buf(ctx, size);
    if (tx == NULL) {
        return NGX_ERROR;
    }

    if (ngx_http_vigil_buf_resize(ctx->pool, ctx->log, tx, size) != NGX_OK) {
        return NGX_ERROR;
    }

    /* The frame is appended at last, which moves by the bytes written. What lies between pos and
       last is what remains to be sent. */
    tx->last += vigil_waf_frame_pack(type, msg, tx->last);

    return NGX_OK;
}


/* Event housekeeping */

/*
 * Every wait on the daemon ends at the exchange's deadline, not 2 s after the last byte: a
 * daemon that trickles its reply cannot hold the request longer than one exchange may take.
 */
static ngx_int_t
ngx_http_vigil_wait(ngx_http_vigil_ctx_t *ctx, ngx_event_t *ev, ngx_uint_t write)
{
    /* ctx->deadline is a fixed point in time, so setting the timer again never extends the
       exchange: when writing has used 1.5 s of the 2 s, the reply has 0.5 s left. The handlers
       delete their timer on entry, and this call puts it back for the next wait. */
    vigil_ngx_timer_until(ev, ctx->deadline);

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


static ngx_int_t
ngx_http_vigil_add_event(ngx_http_vigil_ctx_t *ctx, ngx_uint_t write)
{
    ngx_event_t  *ev;

    /* Arms one direction of the connection. The armed flag makes a second call do nothing, and it
       is also what the handlers check before they act. It is set before the wait because the event
       may be posted there. */
    if (ctx->peer == NULL) {
        return NGX_ERROR;
    }

    if (write) {
        if (ctx->write_armed) {
            return NGX_OK;
        }
        ctx->write_armed = 1;
        ev = ctx->peer->write;
        ev->handler = ngx_http_vigil_write_handler;

    } else {
        if (ctx->read_armed) {
            return NGX_OK;
        }
        ctx->read_armed = 1;
        ev = ctx->peer->read;
        ev->handler = ngx_http_vigil_read_handler;
    }

    return ngx_http_vigil_wait(ctx, ev, write);
}


static ngx_int_t
ngx_http_vigil_add_write_event(ngx_http_vigil_ctx_t *ctx)
{
    return ngx_http_vigil_add_event(ctx, 1);
}


static ngx_int_t
ngx_http_vigil_add_read_event(ngx_http_vigil_ctx_t *ctx)
{
    return ngx_http_vigil_add_event(ctx, 0);
}


static void
ngx_http_vigil_disable_event(ngx_http_vigil_ctx_t *ctx, ngx_uint_t write)
{
    ngx_event_t  *ev;

    if (ctx->peer == NULL) {
        return;
    }

    /* Undoes everything that could still call the handler: the timer, an entry in the posted queue
       and, for level-triggered methods, the registration itself. Clearing the flag lets the
       direction be armed again later and makes a handler that is called all the same return at
       once. */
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


static void
ngx_http_vigil_disable_write_event(ngx_http_vigil_ctx_t *ctx)
{
    ngx_http_vigil_disable_event(ctx, 1);
}


static void
ngx_http_vigil_disable_read_event(ngx_http_vigil_ctx_t *ctx)
{
    ngx_http_vigil_disable_event(ctx, 0);
}


/* Silences both directions but leaves the connection open. After a reply it stays with ctx,
   because the log phase sends its frame over it. */
void
ngx_http_vigil_clear_connection_events(ngx_http_vigil_ctx_t *ctx)
{
    ngx_http_vigil_disable_write_event(ctx);
    ngx_http_vigil_disable_read_event(ctx);
}


static void
ngx_http_vigil_shutdown_connection(ngx_connection_t *c)
{
    /* Only the sending side is shut down, which tells the daemon that no more data will come. */
    if (c->fd != (ngx_socket_t) -1) {
        (void) shutdown(c->fd, SHUT_WR);
    }
}


void
ngx_http_vigil_close_connection(ngx_http_vigil_ctx_t *ctx)
{
    /* Clearing ctx->peer at the end makes a second call return here. The events have to be cleared
       first, since that step reaches them through ctx->peer. */
    if (ctx->peer == NULL) {
        return;
    }

    ngx_http_vigil_clear_connection_events(ctx);
    ngx_http_vigil_shutdown_connection(ctx->peer);
    ngx_close_connection(ctx->peer);
    ctx->peer = NULL;
}


/* Opens the connection, builds the RequestPhase frame and arms the write event. The frame itself
   is sent later, by the write handler from the event loop, which then arms the read handler for
   the reply. NGX_OK means that the exchange is under way and that its handlers will settle the
   request; any other value means that it did not start and that no connection made here is left
   open. */
ngx_int_t
ngx_http_vigil_connect_to_daemon(ngx_http_vigil_ctx_t *ctx)
{
    ngx_int_t               rc;
    ngx_err_t               err;
    ngx_uint_t              level;
    ngx_connection_t       *c;
    ngx_peer_connection_t  *pc;

    /* Without a resolved address there is nothing to connect to, so this is reported before any
       memory is taken. */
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
    /* ngx_event_get_peer does no balancing and just accepts the one address set above. */
    pc->get = ngx_event_get_peer;
    pc->log = ngx_cycle->log;
    pc->log_error = NGX_ERROR_ERR;
    pc->type = SOCK_STREAM;
    pc->rcvbuf = NGX_HTTP_VIGIL_RX_SIZE;
    pc->so_keepalive = 1;

    /* A refused connection should leave only this module's own line. */
    level = ngx_cycle->log->log_level;
    /* This log object is shared by the whole worker, so its level must be put back right after the
       call. Nothing else runs in between, as the connect does not block. */
    ngx_cycle->log->log_level = NGX_LOG_EMERG;
    /* Cleared so that an error number left by an earlier call is not taken for the outcome of this
       connect. */
    ngx_set_socket_errno(0);

    rc = ngx_event_connect_peer(pc);

    /* Read before any other call can overwrite it; the branches below depend on it. */
    err = ngx_socket_errno;
    ngx_cycle->log->log_level = level;

    if (rc == NGX_OK || (rc == NGX_AGAIN && err != NGX_EAGAIN)) {
        /* NGX_AGAIN here is a connect in progress (TCP address). */
        c = pc->connection;
        /* The handlers get from the event to the connection and from there to ctx through this
           pointer, so it has to be set before an event can run. */
        c->data = ctx;
        c->pool = ctx->pool;
        c->log = ctx->log;
        c->read->log = ctx->log;
        c->write->log = ctx->log;
        c->read->handler = ngx_http_vigil_read_handler;
        c->write->handler = ngx_http_vigil_write_handler;
        ctx->peer = c;
        /* The limit starts once the connect has been issued and covers the rest of it, the writing
           and the reading together. */
        ctx->deadline = ngx_current_msec + NGX_HTTP_VIGIL_TIMEOUT;

        ngx_log_error(NGX_LOG_INFO, ctx->log, 0,
                      "Connected to VIGILD backend: %V", pc->name);

        /* A failure here comes before the request was left waiting on the handlers, so it is
           reported by the return value and not through ngx_http_vigil_fail, which would resume the
           request. */
        if (ngx_http_vigil_send_request(ctx) != NGX_OK) {
            ngx_http_vigil_close_connection(ctx);
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }

        return NGX_OK;
    }

    if (pc->connection != NULL) {
        ngx_close_connection(pc->connection);
        pc->connection = NULL;
    }

    if (rc == NGX_BUSY) {
        ngx_http_vigil_debug(ctx->log, "VIGILD backend is busy: %V", pc->name);
        return NGX_ERROR;
    }

    /* On Linux a non-blocking connect to a Unix socket gives EAGAIN when the listener's queue is
       full. That is a matter of load, so it is noted at debug level only. */
    if (err == NGX_EAGAIN) {
        ngx_http_vigil_debug(ctx->log, "VIGILD backend is not ready: %V",
                             pc->name);
        return NGX_ERROR;
    }

    ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                  "Failed to connect VIGILD backend: %V (%s), rc: %d",
                  pc->name, strerror(err), (int) rc);

    return NGX_HTTP_SERVICE_UNAVAILABLE;
}


static ngx_int_t
ngx_http_vigil_send_request(ngx_http_vigil_ctx_t *ctx)
{
    /* The message lives on this stack while the handlers run after the return. It therefore has to
       be packed into ctx->tx in full here, and only that buffer is used later. */
    Waf__RequestPhase  msg = WAF__REQUEST_PHASE__INIT;

    if (ngx_http_vigil_resolve_in_headers(ctx, &msg) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Failed to append request headers to Protobuf message");
        return NGX_ERROR;
    }

    if (ngx_http_vigil_body_to_message(ctx, &msg) != NGX_OK) {
        return NGX_ERROR;
    }

    if (ngx_http_vigil_frame(ctx, WAF__MESSAGE_TYPE__REQUEST,
                             (const ProtobufCMessage *) &msg)
        != NGX_OK)
    {
        return NGX_ERROR;
    }

    ngx_http_vigil_debug(ctx->log, "Serialized WAF request (Protobuf): %uz",
                         ngx_http_vigil_buf_get_used_space(ctx->tx));

    return ngx_http_vigil_add_write_event(ctx);
}


/* Sending and receiving */

static void
ngx_http_vigil_fail(ngx_http_vigil_ctx_t *ctx)
{
    /* Drops a page that may have been announced and marks the exchange as failed and not done,
       which keeps the log phase from sending a frame for it. The request is resumed last, when the
       connection is closed already. It may run to its end from there, so callers return straight
       after this call without using ctx again. */
    ctx->page_len = 0;
    ctx->done = 0;
    ctx->failed = 1;

    ngx_http_vigil_close_connection(ctx);
    vigil_ngx_resume(ctx->request);
}


static void
ngx_http_vigil_write_handler(ngx_event_t *wev)
{
    ssize_t                n;
    size_t                 size;
    ngx_err_t              err;
    ngx_connection_t      *c;
    ngx_http_vigil_ctx_t  *ctx;

    c = wev->data;
    ctx = c->data;

    if (wev->timer_set) {
        ngx_del_timer(wev);
    }

    /* An event that arrives while writing is not armed is dropped, for instance one reported
       before or after the frame was sent. */
    if (!ctx->write_armed) {
        return;
    }

    if (wev->eof) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "Failed to send WAF request %s (EOF)",
                      strerror(ngx_socket_errno));
        ngx_http_vigil_fail(ctx);
        return;
    }

    if (wev->timedout) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "Failed to send WAF request: timeout");
        ngx_http_vigil_fail(ctx);
        return;
    }

    size = ngx_http_vigil_buf_get_used_space(ctx->tx);
    ngx_http_vigil_debug(ctx->log, "Sending request to VIGILD, length: %uz",
                         size);

    /* The socket may take only part of the frame. When it takes 4096 of 10000 bytes, pos moves on
       by 4096 and the loop tries the remaining 5904, until the frame is out or the socket is full. */
    while (size > 0) {
        /* MSG_NOSIGNAL turns a write to a connection the daemon has closed into an EPIPE error
           instead of a SIGPIPE for the worker. */
        n = send(c->fd, ctx->tx->pos, size, MSG_NOSIGNAL);

        if (n == -1) {
            err = ngx_socket_errno;

            if (err == NGX_EINTR) {
                continue;
            }

            if (err == NGX_EAGAIN) {
                /* ready must be cleared before the wait. Left at 1, it would make
                   ngx_http_vigil_wait post the event again at once, and the worker would spin on a
                   full socket. */
                wev->ready = 0;
                /* Goes to ngx_http_vigil_wait directly, because write_armed is still set and
                   ngx_http_vigil_add_write_event would return without setting the timer. */
                if (ngx_http_vigil_wait(ctx, wev, 1) != NGX_OK) {
                    ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                                  "Failed to re-register write event.");
                    ngx_http_vigil_fail(ctx);
                }
                return;
            }

            /* A TCP connect that was still in progress and then failed shows up here, as the error
               of the first send. */
            ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                          "Failed to send WAF request: %s", strerror(err));
            ngx_http_vigil_fail(ctx);
            return;
        }

        ngx_http_vigil_buf_advance(ctx->tx, n);
        size = ngx_http_vigil_buf_get_used_space(ctx->tx);
    }

    (void) ngx_http_vigil_buf_is_empty(ctx->tx);

    ngx_log_error(NGX_LOG_INFO, ctx->log, 0, "Request sent to VIGILD backend");

    /* A socket with room is writable nearly all the time, so writing is switched off before the
       wait for the reply begins. Reading continues under the same deadline. */
    ngx_http_vigil_disable_write_event(ctx);

    if (ngx_http_vigil_add_read_event(ctx) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Failed to re-register read event.");
        ngx_http_vigil_fail(ctx);
    }
}


static void
ngx_http_vigil_read_handler(ngx_event_t *rev)
{
    ssize_t                n;
    ngx_int_t              rc;
    ngx_err_t              err;
    ngx_buf_t             *rx;
    ngx_connection_t      *c;
    ngx_http_vigil_ctx_t  *ctx;

    c = rev->data;
    ctx = c->data;

    if (rev->timer_set) {
        ngx_del_timer(rev);
    }

    /* Readiness reported while the frame is still being written is ignored here, but rev->ready
       stays set. When reading is armed later, ngx_http_vigil_wait sees it and posts the event, so
       an early reply or a close by the daemon is not lost. */
    if (!ctx->read_armed) {
        return;
    }

    if (rev->timedout) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "Failed to receive WAF response: timeout");
        ngx_http_vigil_fail(ctx);
        return;
    }

    rx = ngx_http_vigil_get_or_create_rx_buf(ctx, NGX_HTTP_VIGIL_RX_SIZE);
    if (rx == NULL) {
        ngx_http_vigil_fail(ctx);
        return;
    }

    for ( ;; ) {
        ngx_http_vigil_debug(ctx->log,
                             "Reading WAF response, rx_used: %uz, rx_avail: %uz",
                             ngx_http_vigil_buf_get_used_space(rx),
                             ngx_http_vigil_buf_get_avail_space(rx));

        /* recv with a length of 0 returns 0, which the code below would take for a closed
           connection. A full buffer therefore has to get room before the call. */
        if (ngx_http_vigil_buf_get_avail_space(rx) == 0
            && ngx_http_vigil_buf_reclaim_space(ctx->pool, ctx->log, rx)
               != NGX_OK)
        {
            ngx_http_vigil_fail(ctx);
            return;
        }

        n = recv(c->fd, rx->last, ngx_http_vigil_buf_get_avail_space(rx), 0);

        /* The daemon closed the connection before its reply was complete, so there is no verdict
           and the request goes on unchecked. */
        if (n == 0) {
            ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                          "Failed to receive WAF response: EOF");
            ngx_http_vigil_fail(ctx);
            return;
        }

        if (n == -1) {
            err = ngx_socket_errno;

            if (err == NGX_EINTR) {
                continue;
            }

            if (err == NGX_EAGAIN) {
                /* As in the write handler, ready is cleared first so that the wait does not post
                   the event again at once. The bytes read so far stay in rx for the next call. */
                rev->ready = 0;
                if (ngx_http_vigil_wait(ctx, rev, 0) != NGX_OK) {
                    ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                                  "Failed to re-register read event.");
                    ngx_http_vigil_fail(ctx);
                }
                return;
            }

            ngx_log_error(NGX_LOG_WARN, ctx->log, err,
                          "Failed to receive VIGILD response");
            ngx_http_vigil_fail(ctx);
            return;
        }

        rx->last += n;

        /* NGX_AGAIN means that the reply is not complete yet. The loop then reads on until the
           socket is empty, as an edge-triggered method would not report bytes that were left
           unread. */
        rc = ngx_http_vigil_process_response(ctx, rx);
        if (rc != NGX_AGAIN) {
            break;
        }
    }

    /* The reply is complete: the timer must not fire any more, and further readiness must not lead
       back into this handler. The connection itself stays open for the LogPhase. */
    ngx_http_vigil_clear_connection_events(ctx);

    if (rc == NGX_HTTP_OK) {
        /* A verdict that comes with a page is answered with that page, and the request is not
           resumed. */
        if (ctx->page_len) {
            ngx_http_vigil_send_page(ctx);
            return;
        }

        /* done guards against resuming the request twice. It is set before the resume because the
           log phase reads it and the request may get that far from there. */
        if (!ctx->done) {
            ctx->done = 1;
            ngx_http_vigil_buf_reset(rx);
            vigil_ngx_resume(ctx->request);
        }

        return;
    }

    /* Any other code ends the request with that code as its result. */
    ngx_http_vigil_finalize_request(ctx, rc);
}


