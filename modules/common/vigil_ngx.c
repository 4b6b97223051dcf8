/*
 * nginx code shared by the connector and the access checker (see vigil_ngx.h).
 */

#include "vigil_ngx.h"


/* The pool is the allocator_data stored by vigil_ngx_allocator_init. A NULL from ngx_palloc is
   passed on, which callers such as vigil_waf_strndup take as a failed allocation. */
static void *
vigil_ngx_alloc(void *pool, size_t size)
{
    return ngx_palloc((ngx_pool_t *) pool, size);
}


static void
vigil_ngx_free(void *pool, void *p)
{
    /* pool memory lives until the request ends */
}


void
vigil_ngx_allocator_init(ProtobufCAllocator *allocator, ngx_pool_t *pool)
{
    allocator->alloc = vigil_ngx_alloc;
    allocator->free = vigil_ngx_free;
    allocator->allocator_data = pool;
}


ngx_table_elt_t *
vigil_ngx_find_header(ngx_http_request_t *r, const u_char *name, size_t len)
{
    ngx_uint_t        i;
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;

    for (part = &r->headers_out.headers.part; part; part = part->next) {
        h = part->elts;
        for (i = 0; i < part->nelts; i++) {
            /* Lengths are compared first, so a name that is only a prefix of the stored one does
               not match and the comparison stays within both texts. */
            if (h[i].key.len == len && ngx_strncasecmp(h[i].key.data, (u_char *) name, len) == 0)
            {
                return &h[i];
            }
        }
    }

    return NULL;
}


ngx_table_elt_t *
vigil_ngx_push_header(ngx_http_request_t *r, const u_char *name, size_t nlen,
    const u_char *value, size_t vlen)
{
    ngx_table_elt_t  *h;

    h = ngx_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return NULL;
    }

    /* nginx leaves out response headers whose hash is 0, so a nonzero value is what gets this one
       sent. */
    h->hash = 1;
    h->key.data = (u_char *) name;
    h->key.len = nlen;
    h->value.data = (u_char *) value;
    h->value.len = vlen;
    h->lowcase_key = NULL;

    return h;
}


ngx_int_t
vigil_ngx_set_header(ngx_http_request_t *r, const u_char *name, size_t nlen,
    const u_char *value, size_t vlen)
{
    ngx_table_elt_t  *h;

    h = vigil_ngx_find_header(r, name, nlen);
    /* The entry is changed in place and keeps the spelling of its stored name; later headers with
       the same name are left as they are. */
    if (h != NULL) {
        h->value.data = (u_char *) value;
        h->value.len = vlen;
        return NGX_OK;
    }

    return vigil_ngx_push_header(r, name, nlen, value, vlen) != NULL ? NGX_OK : NGX_ERROR;
}


void
vigil_ngx_resume(ngx_http_request_t *r)
{
    /* Read before the phases run, because they can finalize the request and free r, while the last
       call still needs the connection. */
    ngx_connection_t  *c = r->connection;

    /* If the phases have to wait again, the next write event continues them through this handler. */
    r->write_event_handler = ngx_http_core_run_phases;
    ngx_http_core_run_phases(r);
    ngx_http_run_posted_requests(c);
}


void
vigil_ngx_timer_until(ngx_event_t *ev, ngx_msec_t deadline)
{
    ngx_msec_int_t  left;

    /* The signed difference keeps a passed deadline negative: deadline 1500 at time 1600 gives
       -100, where the unsigned result would be a huge wait. */
    left = (ngx_msec_int_t) (deadline - ngx_current_msec);
    /* A passed deadline becomes a 1 ms timer, so the handler still runs from the event loop and
       not inside this call. */
    ngx_add_timer(ev, left > 0 ? (ngx_msec_t) left : 1);
}


ngx_int_t
vigil_ngx_parse_checker_url(ngx_conf_t *cf, ngx_str_t *arg, ngx_url_t *u)
{
    /* Zeroing also clears u->err, so a non-NULL value after the parse can only come from the
       parser. */
    ngx_memzero(u, sizeof(ngx_url_t));
    u->url = *arg;

    if (ngx_parse_url(cf->pool, u) == NGX_OK && u->naddrs > 0) {
        return NGX_OK;
    }

    if (u->err) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "%s in access checker \"%V\"", u->err,
                           &u->url);
        return NGX_ERROR;
    }

    /* Also reached when the parse succeeded but produced no address. */
    return NGX_DECLINED;
}


vigil_ngx_variables_result_t
vigil_ngx_add_variables(ngx_conf_t *cf, const vigil_ngx_variables_t *getters)
{
    ngx_uint_t            i;
    ngx_http_variable_t  *var;

    /* This order is shared by handlers below, the NOCACHEABLE test on index 3 and the failure
       codes of the result enum; change them together. */
    static ngx_str_t  names[] = {
        ngx_string("access_check_userip"),
        ngx_string("access_check_captcha"),
        ngx_string("access_check_verdict"),
        ngx_string("access_check_enabled"),
    };

    ngx_http_get_variable_pt  handlers[] = {
        getters->userip, getters->captcha, getters->verdict, getters->enabled
    };

    for (i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        var = ngx_http_add_variable(cf, &names[i],
                                    i == 3 ? NGX_HTTP_VAR_NOCACHEABLE : 0);
        if (var == NULL) {
            /* A failure at index 2 gives VIGIL_NGX_USERIP_FAILED + 2, which is
               VIGIL_NGX_VERDICT_FAILED. */
            return (vigil_ngx_variables_result_t) (VIGIL_NGX_USERIP_FAILED + i);
        }

        var->get_handler = handlers[i];
    }

    return VIGIL_NGX_VARIABLES_ADDED;
}


/* The bytes are not copied, so they must outlive the variable's use; the callers in this file pass
   string literals. */
void
vigil_ngx_set_value(ngx_http_variable_value_t *v, const u_char *data, size_t len)
{
    v->data = (u_char *) data;
    v->len = len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
}


void
vigil_ngx_set_enabled(ngx_http_variable_value_t *v, ngx_uint_t enabled)
{
    vigil_ngx_set_value(v, (const u_char *) (enabled ? "1" : "0"), 1);
    /* Must follow vigil_ngx_set_value, which clears the flag. */
    v->no_cacheable = 1;
}


void
vigil_ngx_set_verdict(ngx_http_request_t *r, ngx_http_variable_value_t *v,
    const Waf__Response *reply, ngx_uint_t whole_deny_family, const char *name)
{
    const char  *word;

    /* ALLOW is treated like a missing reply; other passing actions such as WHITE reach "none"
       through the NULL word below. */
    if (reply == NULL || reply->action == WAF__ACTION__ALLOW) {
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "%s: 'none' (no resp data)", name);
        vigil_ngx_set_value(v, (u_char *) "none", 4);
        return;
    }

    word = vigil_waf_verdict_word(reply->action, whole_deny_family);
    if (word == NULL) {
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0, "%s: 'none'", name);
        vigil_ngx_set_value(v, (u_char *) "none", 4);
        return;
    }

    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, r->connection->log, 0, "%s: '%s'", name, word);
    vigil_ngx_set_value(v, (u_char *) word, ngx_strlen(word));
}


void
vigil_ngx_set_captcha(ngx_http_request_t *r, ngx_http_variable_value_t *v,
    const Waf__Response *reply, const char *name)
{
    const char  *c;

    /* SPLASH also sends a page but reads "0" here. */
    c = (reply != NULL && reply->action == WAF__ACTION__GRAYLIST) ? "1" : "0";

    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, r->connection->log, 0, "%s: %s", name, c);
    vigil_ngx_set_value(v, (u_char *) c, 1);
}
