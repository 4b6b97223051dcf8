/*
 * The daemon's reply applied: the request goes on (with the reply's headers and the
 * whitelisted-domain cookie), ends with a status or a redirect, or gets the daemon's page.
 * A reply that cannot be applied as it stands lets the request pass.
 */

#include "ngx_http_vigil_module.h"


/*
 * Adds the daemon's headers to the response. With pass rules (the request goes on) the
 * client-address header is never taken over; otherwise only CR/LF values are refused.
 */
static ngx_int_t
ngx_http_vigil_merge_headers(ngx_http_vigil_ctx_t *ctx, ngx_uint_t pass)
{
    size_t               i, klen;
    Waf__Header         *wh;
    ngx_http_request_t  *r;

    r = ctx->request;

    /* ngx_http_vigil_finalize_request may come here without a reply, for instance when the request
       ends on an error of the module's own; then there is nothing to add. */
    if (ctx->reply == NULL) {
        return NGX_OK;
    }

    for (i = 0; i < ctx->reply->n_headers; i++) {
        wh = ctx->reply->headers[i];
        if (wh == NULL || wh->key == NULL) {
            continue;
        }

        klen = ngx_strlen(wh->key);

        /* The name is 15 characters long and is compared without regard to case, so
           "x-forwarded-for" is skipped too, while a longer name that merely starts with it is
           kept. */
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

        /* A header that cannot be set ends the loop; those set before it stay on the response. */
        if (vigil_ngx_set_header(r, (u_char *) wh->key, klen, (u_char *) wh->value,
                                 ngx_strlen(wh->value))
            != NGX_OK)
        {
            ngx_log_error(NGX_LOG_ERR, ctx->log, 0, "Unable to add header '%s'",
                          wh->key);
            /* In the pass case ngx_http_vigil_apply_action returns this code as the request's
               status, so it must be a valid HTTP status. The other caller,
               ngx_http_vigil_finalize_request, ignores the result. */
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


/* The target and cookie were checked when the reply arrived (ngx_http_vigil_refuse). */
static ngx_int_t
ngx_http_vigil_redirect(ngx_http_vigil_ctx_t *ctx, ngx_int_t status)
{
    Waf__Response  *reply = ctx->reply;

    /* Target and cookie point into the unpacked reply and are not copied. The reply must therefore
       stay in memory until ngx_http_vigil_finalize_request has built the Location and Set-Cookie
       headers from them. */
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
ngx_http_vigil_refuse(ngx_http_vigil_ctx_t *ctx)
{
    Waf__Response  *reply = ctx->reply;

    /* Apart from VIGIL_WAF_REPLY_USABLE, every result falls through to the refusal below,
       including one that has no case of its own; it would merely go without a log line. */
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

    /* ngx_http_vigil_applied_reply reads this flag, so the verdict and captcha variables do not
       report an action that never took effect. */
    ctx->unapplied = 1;

    return 1;
}


/* Turns a usable reply into a status for the caller. NGX_HTTP_OK means the request goes on, or,
   for the page actions, that ctx->page is ready to be sent; a higher status ends the request, and
   NGX_ERROR reports a failed allocation. Fields such as wl_cookie, location and page carry what
   the later steps need. */
static ngx_int_t
ngx_http_vigil_apply_action(ngx_http_vigil_ctx_t *ctx)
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
            /* A bad cookie costs only the cookie here and the request is still allowed. For a
               redirect the same fault makes ngx_http_vigil_refuse turn the whole reply down. */
            if (vigil_waf_has_crlf(reply->splash_cookie)) {
                ngx_log_error(NGX_LOG_ERR, ctx->log, 0,
                              "Dropping wl-domain cookie with CR/LF in value");
            } else {
                ctx->wl_cookie.data = (u_char *) reply->splash_cookie;
                ctx->wl_cookie.len = ngx_strlen(reply->splash_cookie);
            }
        }

        rc = ngx_http_vigil_merge_headers(ctx, 1);
        return rc == NGX_OK ? NGX_HTTP_OK : rc;

    case WAF__ACTION__DENY:
    case WAF__ACTION__DROP:
    case WAF__ACTION__BLACK_DENY:
    case WAF__ACTION__DENY_LOCAL:
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0, "VIGILD deny: %V", &r->uri);

        /* The daemon may choose the status of a denial: 0 or a negative number gives 403 and 429
           stays 429. With 200 the headers are merged and the result is the same as for an allowed
           request. */
        if (reply->status_code <= 0) {
            return NGX_HTTP_FORBIDDEN;
        }

        if (reply->status_code == NGX_HTTP_OK) {
            rc = ngx_http_vigil_merge_headers(ctx, 1);
            return rc == NGX_OK ? NGX_HTTP_OK : rc;
        }

        return reply->status_code;

    case WAF__ACTION__REDIRECT:
        /* Only 301, 302, 303, 304 and 308 are taken over; anything else becomes 307. A reply that
           leaves the status at 0, or says 200, thus still redirects. */
        status = reply->status_code;
        if (status != NGX_HTTP_MOVED_PERMANENTLY
            && status != NGX_HTTP_MOVED_TEMPORARILY
            && status != NGX_HTTP_SEE_OTHER
            && status != NGX_HTTP_NOT_MODIFIED
            && status != NGX_HTTP_PERMANENT_REDIRECT)
        {
            status = NGX_HTTP_TEMPORARY_REDIRECT;
        }
        return ngx_http_vigil_redirect(ctx, status);

    case WAF__ACTION__SPLASH_PASS:
        /* The reply's own status_code is not consulted here; the answer is a 302 in each case. */
        return ngx_http_vigil_redirect(ctx, NGX_HTTP_MOVED_TEMPORARILY);

    case WAF__ACTION__ENGINE_OFF:
        ngx_log_error(NGX_LOG_INFO, ctx->log, 0,
                      "VIGILD allow (SecRuleEngine is off): %V", &r->uri);
        /* Recorded in the context because the returned status alone looks just like an ordinary
           allow. */
        ctx->engine_off = 1;
        rc = ngx_http_vigil_merge_headers(ctx, 1);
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

        /* The buffer refers to the reply's HTML without copying it, and ngx_http_vigil_refuse has
           already turned away a reply without a page. The length comes from ngx_strlen, so the
           page ends at its first zero byte. */
        b->pos = (u_char *) reply->data;
        b->last = b->pos + ngx_strlen(reply->data);
        /* Marks the bytes as memory that must not be changed, so an output filter that rewrites
           content has to work on a copy. */
        b->memory = 1;
        /* Only the main request may end the whole response; in a subrequest last_in_chain alone
           marks the end of its part. */
        b->last_buf = (r == r->main) ? 1 : 0;
        b->last_in_chain = 1;

        ctx->page[0].buf = b;
        ctx->page[0].next = NULL;
        ctx->page[1].buf = NULL;
        ctx->page[1].next = NULL;
        /* ngx_http_vigil_send_page announces this number as the Content-Length, and it goes back
           to 0 once the page has been handed over or given up. */
        ctx->page_len = b->last - b->pos;

        /* The headers have to be in place now, because ngx_http_vigil_send_page sends the response
           header before anything else. */
        rc = ngx_http_vigil_merge_headers(ctx, 1);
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
        /* ngx_http_vigil_refuse let no other action through */
        return NGX_HTTP_OK;
    }
}


/* Reads one reply, a 4-byte length followed by that many bytes of message. NGX_AGAIN asks the
   caller to receive more and call again; rx->pos is not moved, so each call scans from the start
   of the frame. Any other result is the outcome of the request, and a message that cannot be
   unpacked gives NGX_HTTP_OK, which lets the request pass. */
ngx_int_t
ngx_http_vigil_process_response(ngx_http_vigil_ctx_t *ctx, ngx_buf_t *rx)
{
    size_t          used;
    uint32_t        len;
    Waf__Response  *reply;

    used = ngx_http_vigil_buf_get_used_space(rx);

    /* The receive buffer's own limit bounds the reply, not the announced length. */
    if (vigil_waf_reply_scan(rx->pos, used, UINT32_MAX, &len) != VIGIL_WAF_OK) {
        /* With fewer bytes than the length field needs, `len` has no meaning yet, so this case is
           told apart before the other debug line prints it. */
        if (used < VIGIL_WAF_REPLY_HEADER_SIZE) {
            ngx_http_vigil_debug(ctx->log, "Waiting for more data: %uz bytes "
                                 "available", used);
            return NGX_AGAIN;
        }

        ngx_http_vigil_debug(ctx->log, "Incomplete Protobuf response: %uz from "
                             "%uz bytes", used - 4, (size_t) len);
        return NGX_AGAIN;
    }

    /* For a message of 10 bytes, 9 bytes in the buffer mean waiting, 14 are exactly one reply, and
       20 bring this warning, with the last 6 ignored. The cast makes the sum a size_t, so on
       64-bit systems a length near UINT32_MAX does not wrap around. */
    if (used > 4 + (size_t) len) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "WAF: Multiple responses detected in buffer! Expected "
                      "%uD bytes, but buffer %uz bytes. Read the first "
                      "response and omit others.", len, used);
    }

    /* The allocator draws on the request pool, so the reply and the strings that the context
       points to live as long as the request does. */
    reply = vigil_waf_response_unpack(&ctx->allocator, rx->pos + 4, len);
    if (reply == NULL) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "Failed to parse VIGILD Protobuf response");
        return NGX_HTTP_OK;
    }

    /* Stored before the checks, since ngx_http_vigil_refuse and ngx_http_vigil_apply_action both
       take the reply from the context. */
    ctx->reply = reply;

    ngx_http_vigil_debug(ctx->log, "Unpacked VIGILD response: id=%s, action=%d",
                         reply->id ? reply->id : "", (int) reply->action);

    if (ngx_http_vigil_refuse(ctx)) {
        return NGX_HTTP_OK;
    }

    return ngx_http_vigil_apply_action(ctx);
}


ngx_int_t
ngx_http_vigil_send_out_chain(ngx_http_vigil_ctx_t *ctx)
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

    /* NGX_AGAIN is not a failure: nginx still holds part of the page. ngx_http_vigil_send_page
       treats it like NGX_OK and leaves the rest to the request's finalization. */
    if (rc == NGX_AGAIN || r->buffered || r->connection->buffered) {
        ngx_http_vigil_debug(ctx->log, "Need to send more splashscreen data");
        return NGX_AGAIN;
    }

    return NGX_OK;
}


/* Sends the page prepared by ngx_http_vigil_apply_action, header first, and ends the request
   itself. The status is the reply's, or 200 if that is not positive. */
void
ngx_http_vigil_send_page(ngx_http_vigil_ctx_t *ctx)
{
    ngx_int_t            rc;
    ngx_http_request_t  *r;

    r = ctx->request;

    r->headers_out.status = (ctx->reply && ctx->reply->status_code > 0)
                            ? (ngx_uint_t) ctx->reply->status_code
                            : NGX_HTTP_OK;
    r->headers_out.content_length_n = ctx->page_len;

    rc = ngx_http_send_header(r);
    /* A header filter may return an HTTP status as well as NGX_ERROR, so values above NGX_OK count
       as failures too. */
    if (rc == NGX_ERROR || rc > NGX_OK) {
        ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                      "Failed to send splashscreen headers");
        ctx->page_len = 0;
        ngx_http_vigil_finalize_request(ctx, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    /* For a HEAD request nginx's header filter sets header_only: the client has been told the
       page's length, but no body may follow. */
    if (r->header_only) {
        ctx->page_len = 0;
        rc = NGX_OK;

    } else {
        rc = ngx_http_vigil_send_out_chain(ctx);
        if (rc == NGX_ERROR) {
            ngx_log_error(NGX_LOG_WARN, ctx->log, 0,
                          "Failed to send splashscreen body");
            /* The response header has been handed to nginx by now, so an error page can no longer
               replace it; NGX_ERROR makes nginx end the request without one. */
            ctx->finalized = 1;
            ngx_http_vigil_close_connection(ctx);
            ngx_http_finalize_request(r, NGX_ERROR);
            ngx_http_run_posted_requests(r->connection);
            return;
        }
    }

    /* The flag and the daemon connection are dealt with before the request is finalized, because
       finalizing may free the request, and with it the pool that holds ctx. */
    ctx->finalized = 1;
    ngx_http_vigil_close_connection(ctx);

    /* Finalizing with data still buffered hands the rest to nginx's writer. */
    {
        /* Kept in a local variable because `r` may no longer exist after
           ngx_http_finalize_request. */
        ngx_connection_t  *c = r->connection;

        ngx_http_finalize_request(r, NGX_OK);
        ngx_http_run_posted_requests(c);
    }
}


/* Covers the statuses that ngx_http_vigil_apply_action can give a redirect, 304 among them. Other
   3xx codes, such as 300, are not treated as redirects. */
static ngx_int_t
ngx_http_vigil_is_redirect(ngx_int_t status)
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


/* Ends the request with a status, first shaping the response if it is a denial, an error or a
   redirect. For a plain status such as 403 it leaves the page to nginx; a redirect is sent from
   here as a bare header. */
void
ngx_http_vigil_finalize_request(ngx_http_vigil_ctx_t *ctx, ngx_int_t status)
{
    ngx_int_t            rc;
    ngx_uint_t           i;
    ngx_list_part_t     *part;
    ngx_table_elt_t     *h;
    ngx_connection_t    *c;
    ngx_http_request_t  *r;

    r = ctx->request;
    /* Saved now because the posted requests are run after the request has been finalized, when `r`
       may be gone. */
    c = r->connection;

    ngx_http_vigil_debug(ctx->log, "Finalizing request, uri: %V, status: %d",
                         &r->uri, (int) status);

    ngx_http_vigil_clear_connection_events(ctx);

    /* A status of 0 or from 200 to 300 leaves the response headers as they are. 302, 403, 500 and
       the negative nginx codes such as NGX_ERROR come in here. */
    if (status != 0 && !(status >= 200 && status <= 300)) {
        for (part = &r->headers_out.headers.part; part; part = part->next) {
            h = part->elts;
            for (i = 0; i < part->nelts; i++) {
                /* nginx leaves out a header whose hash is 0, so this drops whatever was put on the
                   response so far. It must come before Location, Set-Cookie and the daemon's
                   headers are added, or they would be dropped too. */
                h[i].hash = 0;
            }
        }

        rc = NGX_OK;

        if (ngx_http_vigil_is_redirect(status)) {
            r->headers_out.content_length_n = 0;
            /* Makes the block further down send the header from here, without a body. */
            r->header_only = 1;
            r->keepalive = 0;

            /* The target is empty when the status came from somewhere other than a redirect
               action, for example a denial with status 302; the answer then goes out without a
               Location. */
            if (ctx->location.len) {
                h = vigil_ngx_push_header(r, (u_char *) "Location", 8,
                                          ctx->location.data, ctx->location.len);
                if (h == NULL) {
                    rc = NGX_ERROR;
                } else {
                    r->headers_out.location = h;
                }
            }

            if (rc == NGX_OK && ctx->redirect_cookie.len
                && vigil_ngx_push_header(r, (u_char *) "Set-Cookie", 10,
                                         ctx->redirect_cookie.data,
                                         ctx->redirect_cookie.len)
                   == NULL)
            {
                rc = NGX_ERROR;
            }

            if (rc != NGX_OK) {
                /* header_only is already set, so the client gets a bare 500 instead of a redirect
                   that lacks its target or its cookie. */
                status = NGX_HTTP_INTERNAL_SERVER_ERROR;
            }
        }

        /* Merged without the pass rules. A failure here is ignored, because the answer matters
           more than the daemon's additional headers. */
        if (rc == NGX_OK) {
            (void) ngx_http_vigil_merge_headers(ctx, 0);
        }

        ngx_http_vigil_close_connection(ctx);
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
            ngx_http_vigil_debug(ctx->log, "Sent splash redirect header");
            /* The response is complete once the header is out. Passing the redirect status on to
               ngx_http_finalize_request would make nginx produce a second answer for it. */
            status = 0;
        }
    }

    /* Set before the call below, after which the context may already have been freed together with
       the request pool. */
    ctx->finalized = 1;

    ngx_http_finalize_request(r, status);
    /* Finalizing can post other requests of this connection, such as the parent of a subrequest;
       running them now saves them from waiting for the connection's next event. */
    ngx_http_run_posted_requests(c);
}


