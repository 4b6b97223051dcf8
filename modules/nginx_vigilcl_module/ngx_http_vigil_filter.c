/*
 * Output filters: the header filter adds the whitelisted-domain cookie of a passed request
 * once; the body filter keeps the start of an xmlrpc.php response for the LogPhase.
 */

#include "ngx_http_vigil_module.h"


static ngx_http_output_header_filter_pt  ngx_http_next_header_filter;
static ngx_http_output_body_filter_pt    ngx_http_next_body_filter;



static ngx_int_t
ngx_http_vigil_header_filter(ngx_http_request_t *r)
{
    ngx_int_t              rc;
    ngx_http_vigil_ctx_t  *ctx;

    ctx = NULL;

    if (r == r->main) {
        ctx = ngx_http_vigil_get_ctx(r);

        if (ctx != NULL && ctx->wl_cookie.len
            && vigil_ngx_push_header(r, (u_char *) "Set-Cookie", 10,
                                     ctx->wl_cookie.data, ctx->wl_cookie.len)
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
ngx_http_vigil_body_filter(ngx_http_request_t *r, ngx_chain_t *in)
{
    size_t                 n;
    ngx_buf_t             *b;
    ngx_chain_t           *cl;
    ngx_http_vigil_ctx_t  *ctx;

    static ngx_str_t  xmlrpc = ngx_string("/xmlrpc.php");

    if (r != r->main) {
        return ngx_http_next_body_filter(r, in);
    }

    ctx = ngx_http_vigil_get_ctx(r);

    if (ctx == NULL || ctx->engine_off || ctx->unapplied
        || ctx->filename.len == 0 || ctx->copy == NULL || ctx->copied)
    {
        return ngx_http_next_body_filter(r, in);
    }

    if (ctx->filename.len < xmlrpc.len
        || ngx_memcmp(ctx->filename.data + ctx->filename.len - xmlrpc.len,
                      xmlrpc.data, xmlrpc.len) != 0)
    {
        ngx_http_vigil_debug(ctx->log, "WAF: Filename does not match with "
                             "pattern, skip copy response body");
        return ngx_http_next_body_filter(r, in);
    }

    for (cl = in; cl && ctx->copied < NGX_HTTP_VIGIL_COPY_SIZE; cl = cl->next) {
        b = cl->buf;

        if (b->in_file || ngx_buf_special(b) || !ngx_buf_in_memory(b)) {
            continue;
        }

        n = ngx_min((size_t) (b->last - b->pos),
                    NGX_HTTP_VIGIL_COPY_SIZE - ctx->copied);
        ngx_memcpy(ctx->copy + ctx->copied, b->pos, n);
        ctx->copied += n;
    }

    if (ctx->copied) {
        ngx_http_vigil_debug(ctx->log, "WAF: Got a copy of the response body, "
                             "%uz bytes", ctx->copied);
    } else {
        ngx_http_vigil_debug(ctx->log, "WAF: Response body is empty");
    }

    return ngx_http_next_body_filter(r, in);
}




/* Both filters go first, before every filter installed so far. */
void
ngx_http_vigil_filter_init(void)
{
    ngx_http_next_body_filter = ngx_http_top_body_filter;
    ngx_http_top_body_filter = ngx_http_vigil_body_filter;

    ngx_http_next_header_filter = ngx_http_top_header_filter;
    ngx_http_top_header_filter = ngx_http_vigil_header_filter;
}
