/*
 * Log phase: after a passed request's response, one LogPhase frame on the exchange's
 * connection for the daemon's audit. It is written without blocking the worker, within the
 * same 2 s the Apache connector gives it: what the socket does not take at once goes on from
 * the event loop after the request is gone, and a daemon that does not read it in time loses
 * it (the response to the client is out already).
 */

#include "ngx_http_vigil_module.h"

#include <sys/socket.h>


/* The rest of a log frame, owned by the daemon connection once its request is gone. */
typedef struct {
    /* The pool holds this struct as well as the bytes from pos to last, so destroying it frees all
       three together. */
    ngx_pool_t        *pool;
    u_char            *pos;
    u_char            *last;
} ngx_http_vigil_log_rest_t;


/* Adds one response entry through the shared bounds check. key must be NUL-terminated, as its
   length is measured here, while value needs no NUL because its length is given. */
static ngx_int_t
ngx_http_vigil_add_out(ngx_http_vigil_ctx_t *ctx, Waf__LogPhase *msg,
    const char *key, u_char *value, size_t vlen)
{
    return ngx_http_vigil_add_header(ctx, msg->headers, &msg->n_headers, key,
                                     ngx_strlen(key), value, vlen, "Response");
}


static ngx_int_t
ngx_http_vigil_add_last_modified(ngx_http_vigil_ctx_t *ctx, Waf__LogPhase *msg)
{
    u_char              *p;
    ngx_http_request_t  *r = ctx->request;

    /* nginx uses -1 for a response without a modification time. */
    if (r->headers_out.last_modified_time == -1) {
        return NGX_OK;
    }

    p = ngx_pnalloc(r->pool, sizeof("Mon, 28 Sep 1970 06:00:00 GMT"));
    if (p == NULL) {
        return NGX_ERROR;
    }

    /* ngx_http_time returns the end of the text it wrote, so subtracting p gives its length, 29
       for a full date. The argument is evaluated before the call, so p is filled by the time the
       entry is made. */
    return ngx_http_vigil_add_out(ctx, msg, "Last-Modified", p,
                                  ngx_http_time(p, r->headers_out.last_modified_time) - p);
}


static ngx_int_t
ngx_http_vigil_add_connection_headers(ngx_http_vigil_ctx_t *ctx,
    Waf__LogPhase *msg)
{
    u_char                    *p;
    ngx_uint_t                 keepalive;
    ngx_http_request_t        *r = ctx->request;
    ngx_http_core_loc_conf_t  *clcf;

    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);
    /* When no header went through the header filter, nothing was saved in ctx and the request's
       own flag is used. */
    keepalive = ctx->header_sent ? ctx->keepalive : r->keepalive;

    /* A keepalive_header of 0 means that nginx sends no Keep-Alive header, so none is reported
       either. A value of 60 gives "timeout=60" with length 10. */
    if (keepalive && clcf->keepalive_header) {
        p = ngx_pnalloc(r->pool, sizeof("timeout=") + NGX_TIME_T_LEN);
        if (p == NULL) {
            return NGX_ERROR;
        }

        if (ngx_http_vigil_add_out(ctx, msg, "Keep-Alive", p,
                                   ngx_sprintf(p, "timeout=%T",
                                               clcf->keepalive_header) - p)
            != NGX_OK)
        {
            return NGX_ERROR;
        }
    }

    /* A switch of protocol is reported as "upgrade" whatever the keep-alive flag says, so this
       test must come before the next one. */
    if (r->headers_out.status == NGX_HTTP_SWITCHING_PROTOCOLS) {
        return ngx_http_vigil_add_out(ctx, msg, "Connection",
                                      (u_char *) "upgrade", 7);
    }

    if (keepalive) {
        return ngx_http_vigil_add_out(ctx, msg, "Connection",
                                      (u_char *) "keep-alive", 10);
    }

    return ngx_http_vigil_add_out(ctx, msg, "Connection", (u_char *) "close", 5);
}


/* nginx writes several headers straight to the client without storing them in the headers_out
   list. The list is copied first and those headers are then rebuilt from the fields of the
   request, so that the daemon gets them as well. */
static ngx_int_t
ngx_http_vigil_resolve_out_headers(ngx_http_vigil_ctx_t *ctx, Waf__LogPhase *msg)
{
    u_char              *p;
    off_t                len;
    ngx_http_request_t  *r;
#if (NGX_HTTP_GZIP)
    ngx_http_core_loc_conf_t  *clcf;
#endif

    r = ctx->request;

    /* Room for every synthetic entry below: Server to Vary are ten. */
    ctx->header_capacity = ngx_http_vigil_count_headers(&r->headers_out.headers) + 10;
    msg->headers = ngx_palloc(r->pool,
                              ctx->header_capacity * sizeof(Waf__Header *));
    if (msg->headers == NULL) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Failed to allocate memory for response headers");
        return NGX_ERROR;
    }
    msg->n_headers = 0;

    if (ngx_http_vigil_add_header_list(ctx, msg->headers, &msg->n_headers,
                                       &r->headers_out.headers, 1, "Response")
        != NGX_OK)
    {
        return NGX_ERROR;
    }

    /* Without an entry of its own nginx names itself in this header. An entry that exists but is
       empty adds nothing. */
    if (r->headers_out.server == NULL) {
        if (ngx_http_vigil_add_out(ctx, msg, "Server", (u_char *) "nginx", 5)
            != NGX_OK)
        {
            return NGX_ERROR;
        }

    } else if (r->headers_out.server->value.len
               && ngx_http_vigil_add_out(ctx, msg, "Server",
                                         r->headers_out.server->value.data,
                                         r->headers_out.server->value.len)
                  != NGX_OK)
    {
        return NGX_ERROR;
    }

    if (ngx_http_vigil_add_host_header(ctx, msg->headers, &msg->n_headers,
                                       "Response")
        != NGX_OK)
    {
        return NGX_ERROR;
    }

    if (r->headers_out.date) {
        if (r->headers_out.date->value.len
            && ngx_http_vigil_add_out(ctx, msg, "Date",
                                      r->headers_out.date->value.data,
                                      r->headers_out.date->value.len)
               != NGX_OK)
        {
            return NGX_ERROR;
        }

    } else if (ngx_http_vigil_add_out(ctx, msg, "Date",
                                      ngx_cached_http_time.data,
                                      ngx_cached_http_time.len)
               != NGX_OK)
    {
        return NGX_ERROR;
    }

    if (r->headers_out.content_type.len
        && ngx_http_vigil_add_out(ctx, msg, "Content-Type",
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

    /* An unknown length, which nginx keeps as -1, and a length of 0 both leave the entry out. */
    if (len > 0) {
        /* Digits only, without a NUL, since the length goes along: 1234 is written as 4 bytes. */
        p = ngx_pnalloc(r->pool, NGX_OFF_T_LEN);
        if (p == NULL
            || ngx_http_vigil_add_out(ctx, msg, "Content-Length", p,
                                      ngx_sprintf(p, "%O", len) - p)
               != NGX_OK)
        {
            return NGX_ERROR;
        }
    }

    if (ngx_http_vigil_add_last_modified(ctx, msg) != NGX_OK) {
        return NGX_ERROR;
    }

    if (ngx_http_vigil_add_connection_headers(ctx, msg) != NGX_OK) {
        return NGX_ERROR;
    }

    if (r->chunked
        && ngx_http_vigil_add_out(ctx, msg, "Transfer-Encoding",
                                  (u_char *) "chunked", 7)
           != NGX_OK)
    {
        return NGX_ERROR;
    }

#if (NGX_HTTP_GZIP)
    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);
    /* Both have to hold: the response can vary by encoding, and the location has gzip_vary
       switched on. */
    if (r->gzip_vary && clcf->gzip_vary
        && ngx_http_vigil_add_out(ctx, msg, "Vary", (u_char *) "Accept-Encoding",
                                  15)
           != NGX_OK)
    {
        return NGX_ERROR;
    }
#endif

    return NGX_OK;
}


/* The daemon answers nothing on this connection: readiness there is of no interest. */
static void
ngx_http_vigil_log_rest_ignore(ngx_event_t *rev)
{
}


static void
ngx_http_vigil_log_rest_close(ngx_connection_t *c)
{
    ngx_pool_t  *pool;

    /* The pool's address is read first because the struct that holds it lives in that pool. The
       connection is closed before the pool is destroyed, and ngx_close_connection also removes a
       timer that is still set. */
    pool = ((ngx_http_vigil_log_rest_t *) c->data)->pool;

    (void) shutdown(c->fd, SHUT_WR);
    ngx_close_connection(c);
    ngx_destroy_pool(pool);
}


/*
 * Writes what the socket takes now: NGX_OK when everything is out, NGX_AGAIN when the rest
 * must wait for the socket, NGX_ERROR (logged) when the daemon is gone.
 */
static ngx_int_t
ngx_http_vigil_log_write(ngx_connection_t *c, u_char **pos, u_char *last, ngx_log_t *log)
{
    ssize_t    n;
    ngx_err_t  err;

    /* pos belongs to the caller and moves with each successful send. When the socket takes 1000 of
       3000 bytes and then fills up, NGX_AGAIN leaves it at the first of the 2000 unsent bytes. */
    while (*pos < last) {
        n = send(c->fd, *pos, last - *pos, MSG_NOSIGNAL);

        if (n > 0) {
            *pos += n;
            continue;
        }

        err = ngx_socket_errno;

        if (n == -1 && err == NGX_EINTR) {
            continue;
        }

        if (n == -1 && err == NGX_EAGAIN) {
            /* With an edge-triggered method ngx_handle_write_event registers nothing for an event
               still marked ready, so the mark has to go before the caller waits. */
            c->write->ready = 0;
            return NGX_AGAIN;
        }

        ngx_log_error(NGX_LOG_WARN, log, 0,
                      "Failed to send response headers to VIGILD: %s",
                      strerror(err));
        return NGX_ERROR;
    }

    return NGX_OK;
}


static void
ngx_http_vigil_log_rest_handler(ngx_event_t *wev)
{
    ngx_connection_t           *c;
    ngx_http_vigil_log_rest_t  *rest;

    c = wev->data;
    rest = c->data;

    /* The timer was set once, at the hand-over, and is not renewed when the socket takes some more
       bytes. The deadline thus covers the whole rest of the frame. */
    if (wev->timedout) {
        ngx_log_error(NGX_LOG_WARN, c->log, 0,
                      "Failed to send response headers to VIGILD: %s",
                      strerror(NGX_ETIMEDOUT));
        ngx_http_vigil_log_rest_close(c);
        return;
    }

    /* Only a socket that is full again keeps the connection alive. A finished frame and a failed
       send both go on to the close below, and the failure has been logged by then. */
    if (ngx_http_vigil_log_write(c, &rest->pos, rest->last, c->log) == NGX_AGAIN) {
        if (ngx_handle_write_event(wev, 0) == NGX_OK) {
            return;
        }

        ngx_log_error(NGX_LOG_ERR, c->log, 0, "Failed to re-register write event.");
    }

    ngx_http_vigil_log_rest_close(c);
}


/*
 * Hands the unsent rest of the frame and the daemon connection over to the event loop: the
 * request, its pool and its clean-up are gone before the daemon has read it all.
 */
static void
ngx_http_vigil_log_detach(ngx_http_vigil_ctx_t *ctx, ngx_msec_t deadline)
{
    size_t                      size;
    ngx_pool_t                 *pool;
    ngx_connection_t           *c;
    ngx_http_vigil_log_rest_t  *rest;

    c = ctx->peer;
    size = ngx_http_vigil_buf_get_used_space(ctx->tx);

    /* The rest gets a pool of its own, which logs to the worker's log, because the request's pool
       and log do not last until the sending is over. */
    pool = ngx_create_pool(NGX_DEFAULT_POOL_SIZE, ngx_cycle->log);
    rest = pool ? ngx_palloc(pool, sizeof(ngx_http_vigil_log_rest_t)) : NULL;
    /* When memory runs out the frame is dropped and ctx->peer is left set, so the connection still
       belongs to the request. */
    if (rest == NULL || (rest->pos = ngx_pnalloc(pool, size)) == NULL) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "Failed to send response headers to VIGILD: %s",
                      strerror(NGX_ENOMEM));
        if (pool != NULL) {
            ngx_destroy_pool(pool);
        }
        return;
    }

    rest->pool = pool;
    /* The bytes have to be copied, since ctx->tx goes away with the request. */
    rest->last = ngx_cpymem(rest->pos, ctx->tx->pos, size);

    /* From now on the connection is no longer the request's to close. */
    ngx_http_vigil_clear_connection_events(ctx);
    /* This has to follow the clearing of the events, which finds them through ctx->peer. */
    ctx->peer = NULL;

    /* c->data changes its type here from ctx to rest, so both handlers must be replaced along with
       it: the earlier ones would read rest as a ctx. */
    c->data = rest;
    c->pool = pool;
    c->log = ngx_cycle->log;
    c->read->log = c->log;
    c->write->log = c->log;
    c->read->handler = ngx_http_vigil_log_rest_ignore;
    c->write->handler = ngx_http_vigil_log_rest_handler;

    vigil_ngx_timer_until(c->write, deadline);

    if (ngx_handle_write_event(c->write, 0) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, c->log, 0, "Failed to re-register write event.");
        /* The connection already belongs to rest, so it is closed through rest together with the
           pool. */
        ngx_http_vigil_log_rest_close(c);
        return;
    }

    ngx_http_vigil_debug(c->log, "Sending the rest of the WAF response in the "
                         "background: %uz bytes", size);
}


static void
ngx_http_vigil_send_log(ngx_http_vigil_ctx_t *ctx)
{
    ngx_int_t            rc;
    ngx_msec_t           deadline;
    ngx_http_request_t  *r;
    Waf__LogPhase        msg = WAF__LOG_PHASE__INIT;

    r = ctx->request;

    /* After a failed exchange, or without a connection, there is nothing to send the frame on. */
    if (ctx->failed || ctx->peer == NULL) {
        return;
    }

    /* A fresh limit, since the exchange's own may have passed long ago while the response was
       being made and sent. */
    deadline = ngx_current_msec + NGX_HTTP_VIGIL_TIMEOUT;

    msg.id = ngx_http_vigil_id_text(ctx);
    if (msg.id == NULL) {
        return;
    }

    msg.server_status_code = (int32_t) r->headers_out.status;
    msg.http_version = ngx_http_vigil_http_version(ctx);
    /* Only a response the body filter has copied from carries a body; otherwise the field is
       empty, with NULL and 0. */
    msg.body.data = ctx->copied ? ctx->copy : NULL;
    msg.body.len = ctx->copied;

    if (ngx_http_vigil_resolve_out_headers(ctx, &msg) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Failed to append response headers to Protobuf message");
        return;
    }

    if (ngx_http_vigil_frame(ctx, WAF__MESSAGE_TYPE__LOG,
                             (const ProtobufCMessage *) &msg)
        != NGX_OK)
    {
        return;
    }

    ngx_http_vigil_debug(ctx->log, "Serialized WAF response (Protobuf): %uz",
                         ngx_http_vigil_buf_get_used_space(ctx->tx));

    /* This works on the pos of ctx->tx itself, so after NGX_AGAIN the buffer holds just the unsent
       rest, which ngx_http_vigil_log_detach copies. */
    rc = ngx_http_vigil_log_write(ctx->peer, &ctx->tx->pos, ctx->tx->last, ctx->log);

    if (rc == NGX_AGAIN) {
        ngx_http_vigil_log_detach(ctx, deadline);
        return;
    }

    /* Reached when the frame is out and also when sending failed. In both cases the connection
       stays with ctx. */
    ngx_http_vigil_buf_reset(ctx->tx);
}


ngx_int_t
ngx_http_vigil_log_handler(ngx_http_request_t *r)
{
    ngx_http_vigil_ctx_t  *ctx;

    ctx = ngx_http_vigil_get_ctx(r);

    if (ctx == NULL || ctx->engine_off || ctx->unapplied || ctx->finalized) {
        return NGX_DECLINED;
    }

    /* A request ended while its exchange was still pending has no verdict to audit. */
    if (!ctx->done) {
        return NGX_DECLINED;
    }

    /* A failure while building or sending the frame does not change the result: the response is
       already out, and only the audit entry is missing. */
    ngx_http_vigil_send_log(ctx);

    return NGX_OK;
}
