/*
 * nginx code shared by the two nginx modules (the connector ngx_http_vigil_module and the
 * access checker ngx_http_portcullis_module): the protobuf-c allocator over a request pool,
 * setting headers of a response, resuming a request parked in the access phase, the deadline
 * of an exchange with the daemon, the `portcullis` address and the four access_check_*
 * variables that both modules define.
 *
 * Both modules compile vigil_ngx.c in. Only lines that both modules write the same way are
 * logged here; every other failure is returned, so each module keeps its own log lines.
 */

#ifndef VIGIL_NGX_H
#define VIGIL_NGX_H

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "vigil_waf.h"


/* A protobuf-c allocator over the pool: everything lives until the pool is destroyed. */
void vigil_ngx_allocator_init(ProtobufCAllocator *allocator, ngx_pool_t *pool);


/* The first response header with that name (compared without case), or NULL. */
ngx_table_elt_t *vigil_ngx_find_header(ngx_http_request_t *r, const u_char *name, size_t len);

/*
 * Appends a response header that points at the given texts (they must live as long as the
 * request); NULL when the header list cannot grow.
 */
ngx_table_elt_t *vigil_ngx_push_header(ngx_http_request_t *r, const u_char *name, size_t nlen,
    const u_char *value, size_t vlen);

/*
 * Gives the first response header with that name the value, or appends one when there is
 * none: NGX_OK, or NGX_ERROR when the list cannot grow.
 */
ngx_int_t vigil_ngx_set_header(ngx_http_request_t *r, const u_char *name, size_t nlen,
    const u_char *value, size_t vlen);


/* Runs the phases of a request that waited in the access phase (NGX_DONE) again. */
void vigil_ngx_resume(ngx_http_request_t *r);

/*
 * Sets the event's timer to fire at the deadline (ngx_current_msec based), at once when it has
 * passed: every wait of one exchange ends at the same moment, however the daemon trickles.
 */
void vigil_ngx_timer_until(ngx_event_t *ev, ngx_msec_t deadline);


/*
 * Parses the `portcullis` directive's address (neither "off" nor empty) with nginx's URL parser:
 * NGX_OK with u filled and at least one address; NGX_ERROR after the emerg line "<reason> in
 * access checker \"<argument>\"" when the parser gave a reason; NGX_DECLINED when it gave
 * none.
 */
ngx_int_t vigil_ngx_parse_checker_url(ngx_conf_t *cf, ngx_str_t *arg, ngx_url_t *u);


/* The access_check_* variables: one getter per variable. */
typedef struct {
    ngx_http_get_variable_pt  userip;
    ngx_http_get_variable_pt  captcha;
    ngx_http_get_variable_pt  verdict;
    ngx_http_get_variable_pt  enabled;    /* evaluated on every use, never cached */
} vigil_ngx_variables_t;

/* Registers the four variables, in the order of the record above. */
typedef enum {
    VIGIL_NGX_VARIABLES_ADDED = 0,
    VIGIL_NGX_USERIP_FAILED,
    VIGIL_NGX_CAPTCHA_FAILED,
    VIGIL_NGX_VERDICT_FAILED,
    VIGIL_NGX_ENABLED_FAILED
} vigil_ngx_variables_result_t;

vigil_ngx_variables_result_t vigil_ngx_add_variables(ngx_conf_t *cf,
    const vigil_ngx_variables_t *getters);

/* Sets a found, cacheable value. */
void vigil_ngx_set_value(ngx_http_variable_value_t *v, const u_char *data, size_t len);

/* $access_check_enabled: "1" or "0", never cached. */
void vigil_ngx_set_enabled(ngx_http_variable_value_t *v, ngx_uint_t enabled);

/*
 * $access_check_verdict of an applied reply (NULL: none), with the debug lines "<name>: '<word>'",
 * "<name>: 'none'" and "<name>: 'none' (no resp data)". whole_deny_family: see
 * vigil_waf_verdict_word.
 */
void vigil_ngx_set_verdict(ngx_http_request_t *r, ngx_http_variable_value_t *v,
    const Waf__Response *reply, ngx_uint_t whole_deny_family, const char *name);

/* $access_check_captcha of an applied reply (NULL: none), with the debug line "<name>: 1|0". */
void vigil_ngx_set_captcha(ngx_http_request_t *r, ngx_http_variable_value_t *v,
    const Waf__Response *reply, const char *name);

#endif /* VIGIL_NGX_H */
