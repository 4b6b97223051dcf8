/*
 * mod_portcullis: the Apache httpd 2.4 access checker.
 *
 * For every initial request, right after Apache has read its line and headers, the checker
 * asks kelvara-vigild for a verdict only: one RequestPhase with verdict_only set and no body
 * over the WAF socket, one Response, the connection closed. It answers blocking verdicts with
 * a status (Apache's own response for it, ErrorDocument included), redirects, or writes the
 * daemon's page; otherwise the request goes on. Every wait (a few attempts, one reconnection)
 * ends at one 2 s deadline per request, as in the connectors, and every failure lets the
 * request go on.
 *
 *   LoadModule portcullis_module .../mod_portcullis.so
 *   VigildSocketPath /var/run/kelvara/vigild.sock
 */

#include <string.h>

#include "apr_poll.h"
#include "apr_strings.h"

#include "httpd.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"

#include "vigil_apache.h"
#include "vigil_waf.h"

/* The same length bounds a connect, one transfer or poll attempt, and the request's whole
   deadline. Raising it raises how long a silent daemon can hold a worker. */
#define PORTCULLIS_TIMEOUT        apr_time_from_msec(VIGIL_WAF_TIMEOUT_MS)   /* per request */
#define PORTCULLIS_TRANSFER_ATTEMPTS  2   /* for the frame, and for each received part */
#define PORTCULLIS_WAIT_ATTEMPTS      3   /* waits for the reply to begin */
#define PORTCULLIS_PAGE_TYPE      "text/html; charset=utf-8"

module AP_MODULE_DECLARE_DATA VIGIL_MODULE_EXPORT portcullis_module;
APLOG_USE_MODULE(portcullis);


/* Feeds protobuf-c from an APR pool. The memory comes zeroed and belongs to that pool, so nothing
   is freed block by block and an unpacked reply lives until the request ends; portcullis_reapply
   counts on that. */
static void *
portcullis_pcalloc(void *pool, size_t size)
{
    return apr_pcalloc(pool, size);
}


static void
portcullis_pfree(void *pool, void *pointer)
{
    (void) pool;
    (void) pointer;
}


/* Configuration */

static void *
portcullis_create_server_config(apr_pool_t *p, server_rec *s)
{
    vigil_apache_server_conf_t  *conf = vigil_apache_server_conf_create(p);

    ap_log_error(APLOG_MARK, APLOG_DEBUG, 0, s, "Config initialized.");

    return conf;
}


/* Writes into the configuration of the server the directive stands in, so a virtual host can name
   its own socket. NULL tells Apache's parser that the directive was accepted. */
static const char *
portcullis_set_socket_path(cmd_parms *cmd, void *dconf, const char *arg)
{
    (void) dconf;
    vigil_apache_server_conf_set_path(
        ap_get_module_config(cmd->server->module_config, &portcullis_module), arg);

    return NULL;
}


/* Exchange */

static apr_socket_t *
portcullis_connect(request_rec *r, const char *path)
{
    apr_socket_t  *sock;

    sock = vigil_apache_connect(r, r->pool, path, "", PORTCULLIS_TIMEOUT);
    if (sock != NULL) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Connection to '%s' established.", path);
    }

    return sock;
}


/* The end of one attempt: its own 2 s, but never past the request's deadline. */
static apr_time_t
portcullis_attempt_end(apr_time_t deadline)
{
    /* Example with the 2 s timeout: a request that started at T has its deadline at T + 2000 ms.
       An attempt begun at T + 500 ms would run to T + 2500 ms, so the deadline is returned
       instead. */
    apr_time_t  end = apr_time_now() + PORTCULLIS_TIMEOUT;

    return end < deadline ? end : deadline;
}


/* Waits are counted in milliseconds: less than one left is none. */
static int
portcullis_expired(apr_time_t deadline)
{
    /* A deadline already passed gives a negative difference and counts as expired too. With 999
       microseconds left the answer is yes, with 1000 it is no. */
    return deadline - apr_time_now() < apr_time_from_msec(1);
}


/*
 * Sends or receives length bytes in at most two attempts, within the request's deadline: a
 * peer that trickles its bytes counts as late instead of holding the worker.
 */
static int
portcullis_transfer(request_rec *r, apr_socket_t *sock, int sending, char *buffer,
    apr_size_t length, apr_time_t deadline)
{
    const char    *verb = sending ? "send" : "recv";
    /* Kept across the attempts and not reset: starting the frame again from its first byte after a
       timeout would put part of it into the stream twice. */
    apr_size_t     done = 0;
    apr_status_t   rv;
    int            attempt;

    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Going to %s %lu bytes.", verb,
                  (unsigned long) length);

    for (attempt = 1; ; attempt++) {
        rv = vigil_apache_transfer(sock, sending, buffer, length, &done,
                                   portcullis_attempt_end(deadline));
        if (rv == APR_SUCCESS) {
            break;
        }
        /* Waiting longer does not help with such an error, so the attempt left is not used. The 0
           makes portcullis_check_request close this socket and decide about a new connection. */
        if (!vigil_apache_is_timeout(rv)) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r, "Unable to %s data, unexpected error.",
                          verb);
            return 0;
        }
        if (attempt == PORTCULLIS_TRANSFER_ATTEMPTS || portcullis_expired(deadline)) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r, "Unable to %s data, all attempts failed.",
                          verb);
            return 0;
        }
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, rv, r,
                      "Unable to %s data, timeout, %d attempts left.", verb,
                      PORTCULLIS_TRANSFER_ATTEMPTS - attempt);
    }

    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "All %lu bytes %s.", (unsigned long) length,
                  sending ? "sent" : "received");

    return 1;
}


static int
portcullis_recv_exact(request_rec *r, apr_socket_t *sock, char *buffer, apr_size_t length,
    apr_time_t deadline)
{
    return portcullis_transfer(r, sock, 0, buffer, length, deadline);
}


/* Polls for the start of the reply, so that the daemon's thinking time is waited out before the
   receive with its two attempts begins. It reads nothing itself, so a connection closed by the
   peer shows up in the receive that follows. */
static int
portcullis_wait_readable(request_rec *r, apr_socket_t *sock, apr_time_t deadline)
{
    apr_pollfd_t         pfd;
    apr_int32_t          ready;
    apr_interval_time_t  left;
    apr_status_t         rv;
    int                  attempt;

    memset(&pfd, 0, sizeof(pfd));
    pfd.p = r->pool;
    pfd.desc_type = APR_POLL_SOCKET;
    pfd.reqevents = APR_POLLIN;
    pfd.desc.s = sock;

    for (attempt = 1; ; attempt++) {
        /* A negative timeout would wait for ever. */
        left = portcullis_attempt_end(deadline) - apr_time_now();
        ready = 0;
        rv = apr_poll(&pfd, 1, &ready, left > 0 ? left : 0);
        if (rv == APR_SUCCESS && ready > 0) {
            return 1;
        }
        if (rv != APR_SUCCESS && !APR_STATUS_IS_TIMEUP(rv)) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r,
                          "Waiting for response ready, unexpected error.");
            return 0;
        }
        if (attempt == PORTCULLIS_WAIT_ATTEMPTS || portcullis_expired(deadline)) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                          "Waiting for response ready, all attempts failed.");
            return 0;
        }
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                      "Waiting for response ready, timeout, %d attempts left.",
                      PORTCULLIS_WAIT_ATTEMPTS - attempt);
    }
}


/* One full exchange on a connected socket: frame out, wait, reply header in, reply body in, all
   against the same deadline. On 1 the caller gets a reply buffer from the request pool and its
   length; on 0 neither output may be used. The socket stays open for the caller to close in both
   cases. */
static int
portcullis_exchange(request_rec *r, apr_socket_t *sock, const uint8_t *frame, apr_size_t length,
    apr_time_t deadline, uint8_t **reply, apr_size_t *reply_length)
{
    uint8_t   head[VIGIL_WAF_REPLY_HEADER_SIZE];
    uint32_t  n;

    if (!portcullis_transfer(r, sock, 1, (char *) frame, length, deadline)
        || !portcullis_wait_readable(r, sock, deadline)
        || !portcullis_recv_exact(r, sock, (char *) head, sizeof(head), deadline))
    {
        return 0;
    }

    /* The header carries the body's length with the high byte first: bytes 00 00 01 2C mean that
       300 bytes follow. */
    n = vigil_waf_get_be32(head);
    if (n == 0) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "Zero data length in response.");
        return 0;
    }
    /* Tested before the allocation: a 32-bit length could otherwise ask the pool for almost 4 GiB. */
    if (n > VIGIL_WAF_MAX_REPLY_SIZE) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "Response too big, %u bytes.", n);
        return 0;
    }

    *reply = apr_palloc(r->pool, n);
    if (!portcullis_recv_exact(r, sock, (char *) *reply, n, deadline)) {
        return 0;
    }
    *reply_length = n;

    return 1;
}


/* Verdicts */

static int
portcullis_redirect(request_rec *r, const Waf__Response *reply)
{
    /* Two redirects share this function. REDIRECT answers 307, which keeps the client's method and
       body, and may come without a cookie; SPLASH_PASS answers 302 and is refused when its cookie
       is NULL. Missing or unusable values give DECLINED, so the request goes on. */
    const char  *cookie;

    if (reply->action == WAF__ACTION__REDIRECT) {
        if (!vigil_waf_str_present(reply->data)) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "NULL redirect location.");
            return DECLINED;
        }
        /* A line break would end the Location header early and turn the rest of the value into
           further header lines. Both values are checked before either header is set, so a refusal
           leaves neither behind. */
        if (vigil_waf_has_crlf(reply->data)) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "CR/LF in redirect Location; refusing.");
            return DECLINED;
        }
        cookie = vigil_waf_redirect_cookie(reply->splash_cookie);
        if (vigil_waf_has_crlf(cookie)) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "CR/LF in redirect Set-Cookie; refusing.");
            return DECLINED;
        }
        apr_table_set(r->headers_out, "Location", reply->data);
        if (vigil_waf_str_present(reply->splash_cookie)) {
            /* The error headers go out with Apache's own redirect response. */
            apr_table_set(r->err_headers_out, "Set-Cookie", cookie);
        }
        return HTTP_TEMPORARY_REDIRECT;
    }

    if (!vigil_waf_str_present(reply->data) || reply->splash_cookie == NULL) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "NULL splash redirect.");
        return DECLINED;
    }
    cookie = vigil_waf_redirect_cookie(reply->splash_cookie);
    if (vigil_waf_has_crlf(reply->data) || vigil_waf_has_crlf(cookie)) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "CR/LF in splash redirect Location or Set-Cookie; refusing.");
        return DECLINED;
    }
    apr_table_set(r->headers_out, "Location", reply->data);
    apr_table_set(r->err_headers_out, "Set-Cookie", cookie);
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Setting cookie and redirecting.");

    return HTTP_MOVED_TEMPORARILY;
}


static int
portcullis_page(request_rec *r, const Waf__Response *reply)
{
    /* Sends the daemon's page from inside the hook. DONE tells Apache that the response is
       complete, so no handler runs. A reply without a page gives DECLINED before anything is
       written. */
    const char  *type = PORTCULLIS_PAGE_TYPE;
    apr_size_t   length;

    if (!vigil_waf_str_present(reply->data)) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "NULL splash screen.");
        return DECLINED;
    }

    /* A status of 1 or more replaces the request's own; with 0 that one stays. The Content-Type
       looked up here can come from the reply, since portcullis_apply merged its headers before
       calling. */
    if (reply->status_code >= 1) {
        r->status = reply->status_code;
        if (apr_table_get(r->headers_out, "Content-Type") != NULL) {
            type = apr_pstrdup(r->pool, apr_table_get(r->headers_out, "Content-Type"));
        }
    }
    ap_set_content_type(r, type);

    length = strlen(reply->data);
    /* Set before the write, because the headers may leave with the first bytes of the body. */
    ap_set_content_length(r, (apr_off_t) length);
    if (vigil_apache_write(r, reply->data, length) != length) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "Unable to send splash screen.");
        return DECLINED;
    }
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Sending splash screen.");

    return DONE;
}


/* Turns a reply into the hook's result: OK or DECLINED lets the request go on, an HTTP status
   makes Apache answer with it, and DONE means the answer has been written here. */
static int
portcullis_apply(request_rec *r, const Waf__Response *reply)
{
    int  action = (int) reply->action;

    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Processing response action %d.", action);

    /* Leaves before the merge and the store below, so an ALLOW adds no headers, neither here nor
       on later internal redirects. */
    if (action == WAF__ACTION__ALLOW) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Passing the request untouched.");
        return OK;
    }

    vigil_apache_merge_headers(r, reply, r->headers_out, APLOG_WARNING, "");
    /* Kept for the requests this one is redirected to internally (see portcullis_reapply). */
    ap_set_module_config(r->request_config, &portcullis_module, (void *) reply);

    switch (action) {
    case WAF__ACTION__ENGINE_OFF:
    case WAF__ACTION__WHITE:
    case WAF__ACTION__REMOTE_PROXY:
    case WAF__ACTION__WHITE_STATIC:
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Passing the request untouched.");
        return OK;
    case WAF__ACTION__DENY:
    case WAF__ACTION__DROP:
    case WAF__ACTION__BLACK_DENY:
    case WAF__ACTION__DENY_LOCAL:
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Denied by vigild.");
        return HTTP_FORBIDDEN;
    case WAF__ACTION__COUNTRY_BLACK_DENY:
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Blacklisted country deny.");
        return HTTP_FORBIDDEN;
    case WAF__ACTION__NOTFOUND:
        ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "Splash challenge not found.");
        return HTTP_NOT_FOUND;
    case WAF__ACTION__UNSUPPORTED_TYPE:
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Wrong media type.");
        return HTTP_UNSUPPORTED_MEDIA_TYPE;
    case WAF__ACTION__BADREQ:
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r, "Bad splash challenge.");
        return HTTP_BAD_REQUEST;
    case WAF__ACTION__REDIRECT:
    case WAF__ACTION__SPLASH_PASS:
        return portcullis_redirect(r, reply);
    case WAF__ACTION__GRAYLIST:
    case WAF__ACTION__SPLASH:
        return portcullis_page(r, reply);
    }

    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "Programming error, unhandled action %d.",
                  action);

    return DECLINED;
}


/* Hooks */

static int
portcullis_check_request(request_rec *r)
{
    vigil_apache_server_conf_t  *conf;
    ProtobufCAllocator           allocator;
    Waf__RequestPhase            msg = WAF__REQUEST_PHASE__INIT;
    Waf__Response               *reply;
    apr_socket_t                *sock;
    uint8_t                     *frame, *data = NULL;
    apr_size_t                   length, data_length = 0;
    apr_time_t                   deadline;
    int                          ok;

    if (!ap_is_initial_req(r)) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Not an initial request, skipping.");
        return DECLINED;
    }

    allocator.alloc = portcullis_pcalloc;
    allocator.free = portcullis_pfree;
    allocator.allocator_data = r->pool;

    if (vigil_apache_request_fill(r, &allocator, &msg, vigil_apache_decoded_uri(r, r->pool))
        != 0)
    {
        return DECLINED;
    }
    msg.id = "";
    msg.body.data = NULL;
    msg.body.len = 0;
    msg.body_file = "";
    msg.filename = "";
    msg.location_name = "";
    msg.location_is_re = 0;
    /* protobuf-c packs an optional scalar only when its has_ flag is set: without this line the
       daemon would not see verdict_only. */
    msg.has_verdict_only = 1;
    msg.verdict_only = 1;

    /* Built once and kept, since a reconnection sends the same bytes again. */
    frame = apr_palloc(r->pool, vigil_waf_frame_size(&msg.base));
    length = vigil_waf_frame_pack(WAF__MESSAGE_TYPE__REQUEST, &msg.base, frame);

    conf = ap_get_module_config(r->server->module_config, &portcullis_module);
    /* Starts before the connect, so the time a connect takes is missing from the exchange: after
       600 ms of connecting, 1400 ms of the 2 s are left for it. */
    deadline = apr_time_now() + PORTCULLIS_TIMEOUT;

    sock = portcullis_connect(r, conf->socket_path);
    if (sock == NULL) {
        return DECLINED;
    }
    ok = portcullis_exchange(r, sock, frame, length, deadline, &data, &data_length);
    vigil_apache_close(r, sock, "");

    /* A daemon that dropped the connection after 50 ms leaves 1950 ms for another try; one that
       stayed silent until the deadline leaves none. */
    if (!ok) {
        /* One more try only while the request's deadline leaves time for it. */
        if (portcullis_expired(deadline)) {
            return DECLINED;
        }
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                      "Reconnecting to the server, will try one more time.");
        sock = portcullis_connect(r, conf->socket_path);
        if (sock == NULL) {
            return DECLINED;
        }
        ok = portcullis_exchange(r, sock, frame, length, deadline, &data, &data_length);
        vigil_apache_close(r, sock, "");
        if (!ok) {
            return DECLINED;
        }
    }

    /* Unpacked into the request pool, because portcullis_apply stores the pointer for requests
       that follow this one internally. */
    reply = vigil_waf_response_unpack(&allocator, data, data_length);
    if (reply == NULL) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "Failed to unpack vigild response.");
        return DECLINED;
    }

    return portcullis_apply(r, reply);
}


/*
 * A request redirected internally (mod_rewrite, an ErrorDocument, a script's Location) starts
 * with response headers of its own: the verdict's headers are set again on it, without asking
 * the daemon again.
 */
static int
portcullis_reapply(request_rec *r)
{
    const Waf__Response  *reply;
    request_rec          *first;

    /* Subrequests send no headers of their own to the client, and the initial request has had them
       set by portcullis_apply. */
    if (r->main != NULL || r->prev == NULL) {
        return DECLINED;
    }

    /* Walks back through a chain such as A, B, C to A: the reply was stored there, and a
       redirected request has a configuration vector of its own. */
    for (first = r; first->prev != NULL; first = first->prev) {
        /* the initial request */
    }

    reply = ap_get_module_config(first->request_config, &portcullis_module);
    if (reply != NULL) {
        vigil_apache_merge_headers(r, reply, r->headers_out, APLOG_WARNING, "");
    }

    return DECLINED;
}


static void
portcullis_register_hooks(apr_pool_t *p)
{
    ap_log_perror(APLOG_MARK, APLOG_DEBUG, 0, p, "Registering handlers.");

    /* The two hooks act at different moments: post_read_request runs before the URI is mapped to a
       file, while fixups runs on redirected requests as well, before their handler. */
    ap_hook_post_read_request(portcullis_check_request, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_fixups(portcullis_reapply, NULL, NULL, APR_HOOK_MIDDLE);
}


/* RSRC_CONF admits the directive in server and virtual host context, not in directory sections or
   .htaccess, which matches the missing per-directory configuration. */
static const command_rec  portcullis_directives[] = {
    AP_INIT_TAKE1("VigildSocketPath", portcullis_set_socket_path, NULL, RSRC_CONF,
                  "Path to vigild socket."),
    { NULL }
};


module AP_MODULE_DECLARE_DATA VIGIL_MODULE_EXPORT portcullis_module = {
    STANDARD20_MODULE_STUFF,
    NULL,                            /* per-directory configuration */
    NULL,                            /* merge per-directory configuration */
    portcullis_create_server_config,
    vigil_apache_server_conf_merge,
    portcullis_directives,
    portcullis_register_hooks,
    AP_MODULE_FLAG_NONE
};
