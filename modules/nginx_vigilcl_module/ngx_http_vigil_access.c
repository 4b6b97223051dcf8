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


static ngx_str_t  ngx_http_vigil_prefixes = ngx_string(VIGIL_WAF_DYNAMIC_PREFIXES);


/*
 * The modules that hand a request to an application server, with the directive that passes to
 * one. They are found by name, so the connector also loads into an nginx built without some.
 */
static struct {
    ngx_str_t    module;
    ngx_str_t    directive;
    const char  *label;
} ngx_http_vigil_app_passes[NGX_HTTP_VIGIL_APP_MODULES] = {
    { ngx_string("ngx_http_fastcgi_module"), ngx_string("fastcgi_pass"), "fcgi" },
    { ngx_string("ngx_http_uwsgi_module"), ngx_string("uwsgi_pass"), "uwsgi" },
    { ngx_string("ngx_http_scgi_module"), ngx_string("scgi_pass"), "scgi" },
};


/*
 * The content handler that a module's pass directive installs. A pass to a variable leaves
 * nothing else in the location to know it by, so the directive runs once on a location of our
 * own; its target is a variable, which adds no upstream to the configuration.
 */
static ngx_http_handler_pt
ngx_http_vigil_pass_handler(ngx_conf_t *cf, ngx_module_t *m, ngx_str_t *directive)
{
    void                      *conf, **loc_conf;
    ngx_str_t                 *arg;
    ngx_conf_t                 probe;
    ngx_array_t               *args;
    ngx_command_t             *cmd;
    ngx_http_module_t         *hm;
    ngx_http_conf_ctx_t       *http, ctx;
    ngx_http_core_loc_conf_t  *clcf;

    hm = m->ctx;
    if (hm == NULL || hm->create_loc_conf == NULL || m->commands == NULL) {
        return NULL;
    }

    for (cmd = m->commands; cmd->name.len; cmd++) {
        if (cmd->name.len == directive->len
            && ngx_strncmp(cmd->name.data, directive->data, directive->len) == 0)
        {
            break;
        }
    }

    if (cmd->name.len == 0 || cmd->set == NULL || cmd->conf != NGX_HTTP_LOC_CONF_OFFSET) {
        return NULL;
    }

    conf = hm->create_loc_conf(cf);
    clcf = ngx_pcalloc(cf->pool, sizeof(ngx_http_core_loc_conf_t));
    loc_conf = ngx_pcalloc(cf->pool, ngx_http_max_module * sizeof(void *));
    args = ngx_array_create(cf->temp_pool, 2, sizeof(ngx_str_t));
    if (conf == NULL || clcf == NULL || loc_conf == NULL || args == NULL) {
        return NULL;
    }

    arg = ngx_array_push_n(args, 2);
    if (arg == NULL) {
        return NULL;
    }

    arg[0] = *directive;
    ngx_str_set(&arg[1], "$uri");
    arg[1].data = ngx_pstrdup(cf->pool, &arg[1]);
    if (arg[1].data == NULL) {
        return NULL;
    }

    ngx_str_set(&clcf->name, "@waf");
    loc_conf[ngx_http_core_module.ctx_index] = clcf;
    loc_conf[m->ctx_index] = conf;

    http = cf->ctx;
    ctx.main_conf = http->main_conf;
    ctx.srv_conf = http->srv_conf;
    ctx.loc_conf = loc_conf;

    probe = *cf;
    probe.ctx = &ctx;
    probe.args = args;
    probe.cmd_type = NGX_HTTP_LOC_CONF;

    if (cmd->set(&probe, cmd, conf) != NGX_CONF_OK) {
        return NULL;
    }

    return clcf->handler;
}


void
ngx_http_vigil_find_app_modules(ngx_conf_t *cf, ngx_http_vigil_main_conf_t *mcf)
{
    ngx_uint_t                    i, j;
    ngx_module_t                 *m;
    ngx_http_vigil_app_module_t  *app;

    mcf->n_app_modules = 0;

    for (i = 0; i < NGX_HTTP_VIGIL_APP_MODULES; i++) {
        m = NULL;

        for (j = 0; j < cf->cycle->modules_n; j++) {
            if (cf->cycle->modules[j]->type == NGX_HTTP_MODULE
                && cf->cycle->modules[j]->name != NULL
                && ngx_strcmp(cf->cycle->modules[j]->name,
                              ngx_http_vigil_app_passes[i].module.data) == 0)
            {
                m = cf->cycle->modules[j];
                break;
            }
        }

        if (m == NULL) {
            continue;
        }

        app = &mcf->app_modules[mcf->n_app_modules++];
        app->ctx_index = m->ctx_index;
        app->label = ngx_http_vigil_app_passes[i].label;
        app->handler = ngx_http_vigil_pass_handler(cf, m,
                                                   &ngx_http_vigil_app_passes[i].directive);

        if (app->handler == NULL) {
            ngx_log_error(NGX_LOG_WARN, cf->log, 0,
                          "WAF: the handler of \"%V\" is unknown: a location that passes to a "
                          "variable is judged as a proxy",
                          &ngx_http_vigil_app_passes[i].directive);
        }
    }
}


/*
 * Whether nginx hands the request to an application server over FastCGI, uwsgi or SCGI: by the
 * content handler that the pass directive installs, or by the upstream that a pass to an
 * address, a host name or an upstream block leaves in the location (as well as in an "if" or
 * "limit_except" inside it). Each of these modules' location configuration begins with its
 * upstream one.
 */
static ngx_http_vigil_app_module_t *
ngx_http_vigil_passes_to_app(ngx_http_request_t *r, ngx_http_vigil_main_conf_t *mcf)
{
    ngx_uint_t                    i;
    ngx_http_upstream_conf_t     *ucf;
    ngx_http_vigil_app_module_t  *app;

    for (i = 0; i < mcf->n_app_modules; i++) {
        app = &mcf->app_modules[i];

        if (app->handler != NULL && r->content_handler == app->handler) {
            return app;
        }

        ucf = r->loc_conf[app->ctx_index];
        if (ucf != NULL && ucf->upstream != NULL) {
            return app;
        }
    }

    return NULL;
}


/*
 * Static files are never sent, and whatever nginx hands to an application server over FastCGI,
 * uwsgi or SCGI always is (`app` says so); every other content handler (a proxy_pass location,
 * for one) is judged by the rule the Apache connector shares. The content handler is the
 * request's: inside an "if" the location's own is empty while its parent's runs.
 */
static ngx_uint_t
ngx_http_vigil_is_sendable(ngx_http_request_t *r, ngx_http_vigil_main_conf_t *mcf,
    ngx_uint_t *app)
{
    ngx_log_t                    *log;
    ngx_http_vigil_app_module_t  *passes;

    log = r->connection->log;
    *app = 0;

    if (r->content_handler == NULL) {
        ngx_http_vigil_debug(log, "WAF: Checking sendability, no-handler "
                             "location, skipped as static file: %V", &r->uri);
        return 0;
    }

    passes = ngx_http_vigil_passes_to_app(r, mcf);
    if (passes != NULL) {
        ngx_http_vigil_debug(log, "WAF: Checking sendability, %s handler, "
                             "selected as dynamic request: %V", passes->label, &r->uri);
        *app = 1;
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
    ngx_uint_t                   app;
    ngx_http_vigil_ctx_t        *ctx;
    ngx_pool_cleanup_t          *cln;
    ngx_http_vigil_loc_conf_t   *lcf;
    ngx_http_vigil_main_conf_t  *mcf;

    mcf = ngx_http_get_module_main_conf(r, ngx_http_vigil_module);
    lcf = ngx_http_get_module_loc_conf(r, ngx_http_vigil_module);

    if (mcf == NULL || lcf == NULL || !mcf->enabled || !lcf->enabled) {
        return NGX_DECLINED;
    }

    if (!ngx_http_vigil_is_sendable(r, mcf, &app)) {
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
        ctx->app = app;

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
