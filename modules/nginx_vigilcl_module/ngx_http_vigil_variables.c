/*
 * $access_check_userip, $access_check_captcha, $access_check_verdict and
 * $access_check_enabled: the verdict as the nginx configuration sees it (log formats, later
 * phases). The first three keep their first value for the request, as cached variables do.
 */

#include "ngx_http_vigil_module.h"


/* Common entry of the verdict, captcha and address getters. On NULL the value is already marked
   not found, and the getter just returns NGX_OK, since a missing value is no error to nginx. */
static ngx_http_vigil_ctx_t *
ngx_http_vigil_variable_ctx(ngx_http_request_t *r, ngx_http_variable_value_t *v)
{
    ngx_http_vigil_ctx_t        *ctx;
    ngx_http_vigil_main_conf_t  *mcf;

    mcf = ngx_http_get_module_main_conf(r, ngx_http_vigil_module);

    if (mcf == NULL || !mcf->enabled) {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "WAF: module disabled");
        v->not_found = 1;
        return NULL;
    }

    /* The context is looked up on the main request, so a variable read inside a subrequest shows
       the verdict on the client's request. */
    ctx = ngx_http_vigil_get_ctx(r->main);
    if (ctx == NULL) {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "WAF: No context");
        v->not_found = 1;
        return NULL;
    }

    return ctx;
}


/* A reply refused as it stood let the request pass: no verdict was applied. */
static const Waf__Response *
ngx_http_vigil_applied_reply(ngx_http_vigil_ctx_t *ctx)
{
    /* The result is NULL both before a reply has arrived and after ngx_http_vigil_refuse has set
       `unapplied`, so the getters handle the two cases alike. */
    return ctx->unapplied ? NULL : ctx->reply;
}


static ngx_int_t
ngx_http_vigil_verdict_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_http_vigil_ctx_t  *ctx;

    ctx = ngx_http_vigil_variable_ctx(r, v);
    if (ctx != NULL) {
        /* Unlike the access checker, only DENY itself reads "blacklisted" here. */
        vigil_ngx_set_verdict(r, v, ngx_http_vigil_applied_reply(ctx), 0,
                              "WAF: Check verdict");
    }

    return NGX_OK;
}


static ngx_int_t
ngx_http_vigil_captcha_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_http_vigil_ctx_t  *ctx;

    ctx = ngx_http_vigil_variable_ctx(r, v);
    if (ctx != NULL) {
        vigil_ngx_set_captcha(r, v, ngx_http_vigil_applied_reply(ctx),
                              "WAF: Check captcha variable");
    }

    return NGX_OK;
}


/* Prefers the address in the daemon's reply and falls back to the text of the connection's own
   address. It reads ctx->reply directly, not through ngx_http_vigil_applied_reply, so the address
   counts even when the reply's action was refused. */
static ngx_int_t
ngx_http_vigil_userip_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_http_vigil_ctx_t  *ctx;

    ctx = ngx_http_vigil_variable_ctx(r, v);
    if (ctx == NULL) {
        return NGX_OK;
    }

    if (ctx->reply && ctx->reply->ip) {
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "RealIP from headers:%s", ctx->reply->ip);
        vigil_ngx_set_value(v, (u_char *) ctx->reply->ip,
                                 ngx_strlen(ctx->reply->ip));
        return NGX_OK;
    }

    /* With neither a reply address nor a connection address text there is nothing to show, and the
       variable is marked not found instead of being set to an empty string. */
    if (r->connection->addr_text.len == 0) {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "WAF: No address found");
        v->not_found = 1;
        return NGX_OK;
    }

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "RealIP from source IP: %V", &r->connection->addr_text);
    vigil_ngx_set_value(v, r->connection->addr_text.data,
                             r->connection->addr_text.len);

    return NGX_OK;
}


/* Works from the main configuration alone, without a request context, so it yields a value even
   when the module is off or the request was not checked. waf_enabled of the location plays no part
   in it. */
static ngx_int_t
ngx_http_vigil_enabled_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_http_vigil_main_conf_t  *mcf;

    mcf = ngx_http_get_module_main_conf(r, ngx_http_vigil_module);

    vigil_ngx_set_enabled(v, mcf != NULL && mcf->enabled);

    return NGX_OK;
}


/* Called as the preconfiguration step, so any result other than NGX_OK makes nginx refuse the
   configuration. */
ngx_int_t
ngx_http_vigil_add_variables(ngx_conf_t *cf)
{
    /* The initialiser is positional: the getters must stand in the order of the fields of
       vigil_ngx_variables_t, or a variable would report another one's value. Being static, the
       table outlives this call. */
    static const vigil_ngx_variables_t  getters = {
        ngx_http_vigil_userip_variable,
        ngx_http_vigil_captcha_variable,
        ngx_http_vigil_verdict_variable,
        ngx_http_vigil_enabled_variable
    };

    /* Only VIGIL_NGX_VARIABLES_ADDED leads to success; every other result reaches the NGX_ERROR at
       the end. */
    switch (vigil_ngx_add_variables(cf, &getters)) {

    case VIGIL_NGX_VARIABLES_ADDED:
        return NGX_OK;

    case VIGIL_NGX_USERIP_FAILED:
        ngx_log_error(NGX_LOG_ERR, cf->log, 0,
                      "Failed to add WAF user IP variable");
        break;

    case VIGIL_NGX_CAPTCHA_FAILED:
        ngx_log_error(NGX_LOG_ERR, cf->log, 0,
                      "Failed to add WAF captcha variable");
        break;

    case VIGIL_NGX_VERDICT_FAILED:
        break;

    case VIGIL_NGX_ENABLED_FAILED:
        ngx_log_error(NGX_LOG_ERR, cf->log, 0,
                      "Failed to add WAF enabled variable");
        break;
    }

    return NGX_ERROR;
}
