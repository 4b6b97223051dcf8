/*
 * The request body: read by nginx before the exchange (into one memory buffer, or a temporary
 * file that nginx keeps for the daemon to open), put into the RequestPhase, and the file
 * removed when the request ends however it ends.
 */

#include "ngx_http_vigil_module.h"


/* nginx calls this once the body is complete, within the access handler's call or later. */
void
ngx_http_vigil_body_handler(ngx_http_request_t *r)
{
    ngx_http_vigil_ctx_t  *ctx;
    ngx_temp_file_t       *tf;

    ctx = ngx_http_get_module_ctx(r, ngx_http_vigil_module);

    if (r->main->count > 1) {
        r->main->count--;
    }

    if (ctx == NULL) {
        return;
    }

    tf = r->request_body ? r->request_body->temp_file : NULL;

    if (tf != NULL && tf->file.name.len) {
        ctx->body_file = (u_char *) ngx_http_vigil_str_dup(r->pool, &tf->file.name);
        if (ctx->body_file == NULL) {
            ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                          "WAF: failed to allocate memory for request body "
                          "file path");
            ctx->failed = 1;

        } else {
            ngx_http_vigil_debug(ctx->log, "WAF: request body set to file %s",
                                 ctx->body_file);
        }
    }

    if (!ctx->failed && ngx_http_vigil_connect_to_daemon(ctx) != 0) {
        ctx->failed = 1;
    }

    if (ctx->failed && !ctx->in_access) {
        vigil_ngx_resume(r);
    }
}


/* body_file names nginx's file, or body holds the bytes in memory; never both. */
ngx_int_t
ngx_http_vigil_body_to_message(ngx_http_vigil_ctx_t *ctx, Waf__RequestPhase *msg)
{
    u_char              *p;
    size_t               size;
    ngx_buf_t           *b;
    ngx_chain_t         *cl;
    ngx_http_request_t  *r;

    r = ctx->request;

    /* The reader requires the body field: an empty one is still sent. */
    msg->body.data = NULL;
    msg->body.len = 0;

    if (r->request_body == NULL || !ctx->mcf->process_request_body) {
        return NGX_OK;
    }

    if (ctx->body_file) {
        msg->body_file = (char *) ctx->body_file;
        return NGX_OK;
    }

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

    ngx_http_vigil_debug(ctx->log, "WAF: request body size %uz bytes", size);

    if (size == 0) {
        return NGX_OK;
    }

    p = ngx_palloc(r->pool, size);
    if (p == NULL) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                      "WAF: failed to allocate memory for request body");
        return NGX_ERROR;
    }

    msg->body.data = p;
    msg->body.len = size;

    for (cl = r->request_body->bufs; cl; cl = cl->next) {
        b = cl->buf;
        p = ngx_cpymem(p, b->pos, b->last - b->pos);
    }

    return NGX_OK;
}


void
ngx_http_vigil_remove_body_file(ngx_http_vigil_ctx_t *ctx)
{
    ngx_http_request_body_t  *rb;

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

    if (ctx->body_file == NULL) {
        return;
    }

    ngx_http_vigil_debug(ctx->log, "WAF: Removing temp file: %s", ctx->body_file);

    if (ngx_delete_file(ctx->body_file) == NGX_FILE_ERROR) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, ngx_errno,
                      "WAF: Failed to delete temp file '%s'", ctx->body_file);
    }

    ctx->body_file = NULL;
}
