/*
 * Access phase: whether a request is worth sending, the request context that follows it
 * through internal redirects, and the handler that parks the request while the daemon judges
 * it.
 */

#include "ngx_http_vigil_module.h"

#define NGX_HTTP_VIGIL_FAILURE_WARNING                                        \
    "WAF: Connection failure with kelvara-vigild service, mod security "     \
    "rules engine disabled during processing request, please contact "      \
    "Vantorel support for further investigation"


extern ngx_module_t  ngx_http_fastcgi_module;

static ngx_str_t  ngx_http_vigil_prefixes = ngx_string(VIGIL_WAF_DYNAMIC_PREFIXES);


static ngx_uint_t
ngx_http_vigil_is_fastcgi(ngx_http_request_t *r)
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


/*
 * Static files are never sent and FastCGI locations always are; every other content handler
 * (a proxy_pass location, for one) is judged by the rule the Apache connector shares.
 */
static ngx_uint_t
ngx_http_vigil_is_sendable(ngx_http_request_t *r)
{
    ngx_log_t                 *log;
    ngx_http_core_loc_conf_t  *clcf;

    log = r->connection->log;
    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);

    if (clcf->handler == NULL) {
        ngx_http_vigil_debug(log, "WAF: Checking sendability, no-handler "
                             "location, skipped as static file: %V", &r->uri);
        return 0;
    }

    if (ngx_http_vigil_is_fastcgi(r)) {
        ngx_http_vigil_debug(log, "WAF: Checking sendability, fcgi handler, "
                             "selected as dynamic request: %V", &r->uri);
        return 1;
    }

    switch (vigil_waf_looks_dynamic((const char *) r->method_name.data,
                                    r->method_name.len, (const char *) r->uri.data,
                                    r->uri.len, (const char *) r->args.data,
                                    r->args.len))
    {
    case VIGIL_WAF_DYNAMIC_METHOD:
        ngx_http_vigil_debug(log, "WAF: Checking sendability, proxy handler, "
                             "selected as dynamic request (by request method: "
                             "%V): %V", &r->method_name, &r->uri);
        return 1;

    case VIGIL_WAF_DYNAMIC_DIRECTORY:
        ngx_http_vigil_debug(log, "WAF: Checking sendability, proxy handler, "
                             "selected as dynamic request (fallback for "
                             "directory): %V", &r->uri);
        return 1;

    case VIGIL_WAF_DYNAMIC_TRAVERSAL:
        ngx_http_vigil_debug(log, "WAF: Checking sendability, proxy handler, "
                             "selected as path traversal attempts: %V", &r->uri);
        return 1;

    case VIGIL_WAF_DYNAMIC_EXTENSION:
        ngx_http_vigil_debug(log, "WAF: Checking sendability, proxy handler, "
                             "selected as dynamic request (by extension): "
                             "%V", &r->uri);
        return 1;

    case VIGIL_WAF_DYNAMIC_PATH_INFO:
        ngx_http_vigil_debug(log, "WAF: Checking sendability, proxy handler, "
                             "selected as dynamic request (by script path "
                             "info): %V", &r->uri);
        return 1;

    case VIGIL_WAF_DYNAMIC_QUERY:
        ngx_http_vigil_debug(log, "WAF: Checking sendability, proxy handler, "
                             "selected as dynamic request (by query string: "
                             "%V): %V", &r->args, &r->uri);
        return 1;

    case VIGIL_WAF_DYNAMIC_PREFIX:
        ngx_http_vigil_debug(log, "WAF: Checking sendability, proxy handler, "
                             "selected as dynamic request (by regex: %V): %V",
                             &ngx_http_vigil_prefixes, &r->uri);
        return 1;

    case VIGIL_WAF_LOOKS_STATIC:
        break;
    }

    return 0;
}


static void
ngx_http_vigil_context_cleanup(void *data)
{
    ngx_http_vigil_ctx_t  *ctx = data;

    ngx_http_vigil_clear_connection_events(ctx);

    ngx_http_vigil_debug(ctx->log, "WAF: Request cleanup: id: %ui, uri: %V",
                         ctx->id, &ctx->request->uri);

    ngx_http_vigil_close_connection(ctx);
    ngx_http_vigil_remove_body_file(ctx);
}


/*
 * The module context of a request is cleared by internal redirects; the pool clean-up entry
 * keeps it, so a redirected request is neither sent twice nor loses its log phase.
 */
ngx_http_vigil_ctx_t *
ngx_http_vigil_get_ctx(ngx_http_request_t *r)
{
    ngx_http_vigil_ctx_t  *ctx;
    ngx_pool_cleanup_t    *cln;

    ctx = ngx_http_get_module_ctx(r, ngx_http_vigil_module);
    if (ctx != NULL) {
        return ctx;
    }

    for (cln = r->pool->cleanup; cln; cln = cln->next) {
        if (cln->handler == ngx_http_vigil_context_cleanup) {
            ctx = cln->data;
            if (ctx->request == r) {
                ngx_http_set_ctx(r, ctx, ngx_http_vigil_module);
                return ctx;
            }
        }
    }

    return NULL;
}


static ngx_http_vigil_ctx_t *
ngx_http_vigil_context_alloc(ngx_http_request_t *r, ngx_http_vigil_main_conf_t *mcf,
    ngx_http_vigil_loc_conf_t *lcf)
{
    ngx_http_vigil_ctx_t  *ctx;

    ctx = ngx_pcalloc(r->pool, sizeof(ngx_http_vigil_ctx_t));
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
    ctx->copy = ngx_palloc(r->pool, NGX_HTTP_VIGIL_COPY_SIZE);
    vigil_ngx_allocator_init(&ctx->allocator, r->pool);

    return ctx;
}


static const char *
ngx_http_vigil_get_http_reason(ngx_int_t status)
{
    switch (status) {
    case NGX_HTTP_INTERNAL_SERVER_ERROR:
        return "Internal server error";
    default:
        return "Error";
    }
}


static ngx_int_t
ngx_http_vigil_internal_error(ngx_http_request_t *r)
{
    u_char      *p;
    ngx_int_t    rc;
    ngx_buf_t   *b;
    ngx_chain_t  out;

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
                          ngx_http_vigil_get_http_reason(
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


ngx_int_t
ngx_http_vigil_access_handler(ngx_http_request_t *r)
{
    ngx_int_t                    rc;
    ngx_http_vigil_ctx_t        *ctx;
    ngx_pool_cleanup_t          *cln;
    ngx_http_vigil_loc_conf_t   *lcf;
    ngx_http_vigil_main_conf_t  *mcf;

    mcf = ngx_http_get_module_main_conf(r, ngx_http_vigil_module);
    lcf = ngx_http_get_module_loc_conf(r, ngx_http_vigil_module);

    if (mcf == NULL || lcf == NULL || !mcf->enabled || !lcf->enabled) {
        return NGX_DECLINED;
    }

    if (!ngx_http_vigil_is_sendable(r)) {
        return NGX_DECLINED;
    }

    ctx = ngx_http_vigil_get_ctx(r);

    if (ctx == NULL) {
        ngx_http_vigil_debug(r->connection->log,
                             "Creating new context for WAF request: %V", &r->uri);

        ctx = ngx_http_vigil_context_alloc(r, mcf, lcf);
        if (ctx == NULL) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, ngx_errno,
                          "Failed to allocate memory for WAF context: %s",
                          strerror(ngx_errno));
            return ngx_http_vigil_internal_error(r);
        }

        cln = ngx_pool_cleanup_add(r->pool, 0);
        if (cln == NULL) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "Failed to register cleanup handler request: %V",
                          &r->uri);
            return ngx_http_vigil_internal_error(r);
        }

        cln->handler = ngx_http_vigil_context_cleanup;
        cln->data = ctx;

        ngx_http_set_ctx(r, ctx, ngx_http_vigil_module);
    }

    if (ctx->page_len) {
        ngx_http_vigil_debug(ctx->log, "WAF: Sending remaining splashscreen data");

        rc = ngx_http_vigil_send_out_chain(ctx);
        if (rc == NGX_OK) {
            ctx->finalized = 1;
            ngx_http_finalize_request(r, NGX_OK);
            return NGX_DONE;
        }

        return rc;
    }

    if (ctx->done) {
        ngx_http_vigil_debug(ctx->log,
                             "WAF: Processing already done, skipping phase");
        return NGX_DECLINED;
    }

    /* A verdict already ended this request; its error page goes on unchecked. */
    if (ctx->finalized) {
        return NGX_DECLINED;
    }

    if (!ctx->started) {
        ngx_http_vigil_debug(ctx->log,
                             "WAF: Received %V request: id: %ui, uri: %V, "
                             "protocol: %V", &r->method_name, ctx->id,
                             &r->unparsed_uri, &r->http_protocol);

        ctx->started = 1;

        if (!mcf->process_request_body) {
            /* The body stays unread for the content handler; only the head is checked. */
            if (ngx_http_vigil_connect_to_daemon(ctx) != 0) {
                ctx->failed = 1;
            }

        } else {
            r->request_body_in_single_buf = 1;
            r->request_body_in_persistent_file = 1;
            r->request_body_in_clean_file = 0;

            /* The body handler may run within this call: it then leaves resuming to us. */
            ctx->in_access = 1;

            rc = ngx_http_read_client_request_body(r, ngx_http_vigil_body_handler);

            ctx->in_access = 0;

            if (rc >= NGX_HTTP_SPECIAL_RESPONSE) {
                return rc;
            }
        }
    }

    if (ctx->failed) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0, NGX_HTTP_VIGIL_FAILURE_WARNING);
        return NGX_DECLINED;
    }

    if (ctx->done) {
        return NGX_DECLINED;
    }

    return NGX_DONE;
}
