/*
 * Log phase: after a passed request's response, one LogPhase frame on the exchange's
 * connection for the daemon's audit.
 */

#include "ngx_http_vigil_module.h"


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

    if (r->headers_out.last_modified_time == -1) {
        return NGX_OK;
    }

    p = ngx_pnalloc(r->pool, sizeof("Mon, 28 Sep 1970 06:00:00 GMT"));
    if (p == NULL) {
        return NGX_ERROR;
    }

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
    keepalive = ctx->header_sent ? ctx->keepalive : r->keepalive;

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

    if (len > 0) {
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


static ngx_int_t
ngx_http_vigil_sync_send_response(ngx_http_vigil_ctx_t *ctx)
{
    ssize_t              n;
    ngx_http_request_t  *r;
    Waf__LogPhase        msg = WAF__LOG_PHASE__INIT;

    r = ctx->request;

    if (ctx->failed || ctx->peer == NULL) {
        return 0;
    }

    msg.id = ngx_http_vigil_id_text(ctx);
    if (msg.id == NULL) {
        return -1;
    }

    msg.server_status_code = (int32_t) r->headers_out.status;
    msg.http_version = ngx_http_vigil_http_version(ctx);
    msg.body.data = ctx->copied ? ctx->copy : NULL;
    msg.body.len = ctx->copied;

    if (ngx_http_vigil_resolve_out_headers(ctx, &msg) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Failed to append response headers to Protobuf message");
        return -1;
    }

    if (ngx_http_vigil_frame(ctx, WAF__MESSAGE_TYPE__LOG,
                             (const ProtobufCMessage *) &msg)
        != NGX_OK)
    {
        return -1;
    }

    ngx_http_vigil_debug(ctx->log, "Serialized WAF response (Protobuf): %uz",
                         ngx_http_vigil_buf_get_used_space(ctx->tx));

    if (ngx_blocking(ctx->peer->fd) == -1) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "Failed to set VIGILD socket to blocking mode: %s",
                      strerror(ngx_socket_errno));
    }

    n = send(ctx->peer->fd, ctx->tx->pos,
             ngx_http_vigil_buf_get_used_space(ctx->tx), MSG_NOSIGNAL);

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

    ngx_http_vigil_buf_reset(ctx->tx);

    return 0;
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

    (void) ngx_http_vigil_sync_send_response(ctx);

    return NGX_OK;
}
