/*
 * mod_vigilcl: the Apache httpd 2.4 WAF connector.
 *
 * Right after Apache has read a request's line and headers (post-read-request, after
 * mod_unique_id has named the request), a request that looks dynamic is sent to kelvara-vigild
 * over its WAF socket: the module reads the whole body itself (in memory up to 10239 bytes,
 * else in a temporary file the daemon opens), sends one RequestPhase frame and waits for the
 * Response in the worker thread. A blocking answer is written here; a request that goes on
 * gets its body back through the input filter "vigilcl-in-filter", the output filter
 * "vigilcl-out-filter" keeps the start of the response body, and the log-transaction hook
 * sends a LogPhase on the same connection. Everything fails open: when the daemon cannot be
 * asked, the request goes on unchecked.
 *
 *   LoadModule unique_id_module .../mod_unique_id.so
 *   LoadModule vigilcl_module   .../mod_vigilcl.so
 *   VigildSocketPath /var/run/kelvara/vigild.sock
 */

#include <string.h>

#include "apr_allocator.h"
#include "apr_file_io.h"
#include "apr_strings.h"

#include "httpd.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "util_filter.h"

#include "vigil_apache.h"
#include "vigil_waf.h"

#define VIGILCL_NOTE              "vigilcl-transaction"
#define VIGILCL_IN_FILTER         "vigilcl-in-filter"
#define VIGILCL_OUT_FILTER        "vigilcl-out-filter"
#define VIGILCL_TIMEOUT           apr_time_from_msec(VIGIL_WAF_TIMEOUT_MS)
#define VIGILCL_POOL_MAX_FREE     1024
/* One byte is left unused by the capture: a body of 10239 bytes stays in memory, one of 10240 goes
   to a file. */
#define VIGILCL_BODY_BUFFER_SIZE  10240
#define VIGILCL_BLOCK_SIZE        8192
/* 256 MiB. The cast makes the comparison in the capture a 64-bit one whatever the size of
   apr_size_t. */
#define VIGILCL_BODY_CAP          ((apr_uint64_t) 268435456)
#define VIGILCL_RESPONSE_COPY     4096
#define VIGILCL_PAGE_TYPE         "text/html; charset=utf-8"

module AP_MODULE_DECLARE_DATA VIGIL_MODULE_EXPORT vigilcl_module;
APLOG_USE_MODULE(vigilcl);

/* Set by vigilcl_register_hooks and read by the request threads afterwards. vigilcl_insert_filter
   also compares against the input handle to see whether the filter is already in a chain. */
static ap_filter_rec_t  *vigilcl_in_filter_handle;
static ap_filter_rec_t  *vigilcl_out_filter_handle;

/* One checked request, in a pool of its own below the request pool. */
typedef struct {
    request_rec         *request;
    const char          *id;
    const char          *prefix;       /* "<id> " for the shared helpers' lines */
    apr_pool_t          *pool;
    apr_socket_t        *sock;
    apr_time_t           deadline;     /* of the exchange in progress */
    ProtobufCAllocator   allocator;
    const char          *uri;          /* decoded */

    unsigned             has_body:1;
    unsigned             response_written:1;
    /* Set when no usable reply came or the action does not let the request pass: it stops both the
       response copy and the LogPhase. */
    unsigned             skip_log:1;
    /* The capture reached the end of the body. Together with capture_partial it decides whether
       vigilcl_in_filter replays anything. */
    unsigned             request_body_transfer_finished:1;
    unsigned             capture_partial:1;  /* capture failed part way */
    /* The file holds the whole stored body: the daemon gets its path, and the replay reads from it
       instead of body_buffer. */
    unsigned             replay_from_file:1;
    unsigned             end_sent:1;

    char                *body_buffer;
    apr_size_t           body_length;
    char                *body_file_path;
    apr_file_t          *body_file;
    /* A block the capture consumed but could not keep: replayed after the body. */
    char                *tail;
    apr_size_t           tail_length;
    /* Position in body and tail taken as one stream, from 0 to body_length + tail_length. */
    apr_size_t           replayed;
    char                *replay_buffer;      /* a piece read back from the file */

    char                *response_body_data;
    apr_size_t           copied;
} vigilcl_tx_t;


/* protobuf-c's allocation hook over the transaction's pool. What is packed or unpacked with it
   lives until that pool goes, so vigilcl_pfree has nothing to do. */
static void *
vigilcl_pcalloc(void *pool, size_t size)
{
    return apr_pcalloc(pool, size);
}


static void
vigilcl_pfree(void *pool, void *pointer)
{
    (void) pool;
    (void) pointer;
}


/* Configuration */

static void *
vigilcl_create_server_config(apr_pool_t *p, server_rec *s)
{
    vigil_apache_server_conf_t  *conf = vigil_apache_server_conf_create(p);

    ap_log_error(APLOG_MARK, APLOG_DEBUG, 0, s, "Config initialized.");

    return conf;
}


static const char *
vigilcl_set_socket_path(cmd_parms *cmd, void *dconf, const char *arg)
{
    (void) dconf;
    vigil_apache_server_conf_set_path(
        ap_get_module_config(cmd->server->module_config, &vigilcl_module), arg);

    return NULL;
}


/* Transactions */

static vigilcl_tx_t *
vigilcl_get_transaction(request_rec *r)
{
    /* Finds the transaction for a request that may not own it. A redirected request has notes and
       a configuration vector of its own, so the search walks back through prev to the request that
       carries the note; a subrequest looks at its main request as well. NULL means that no
       transaction was found. */
    request_rec  *x;

    for (x = r; x != NULL; x = x->prev) {
        if (apr_table_get(x->notes, VIGILCL_NOTE) != NULL) {
            return ap_get_module_config(x->request_config, &vigilcl_module);
        }
        if (x == r && x->main != NULL
            && apr_table_get(x->main->notes, VIGILCL_NOTE) != NULL)
        {
            return ap_get_module_config(x->main->request_config, &vigilcl_module);
        }
    }

    return NULL;
}


static const char *
vigilcl_get_id(request_rec *r)
{
    /* The notes are asked first, then the environment, where mod_unique_id leaves its value. An
       empty value counts as missing in both places. The string returned belongs to the request,
       not to the transaction. */
    const char  *id = apr_table_get(r->notes, "UNIQUE_ID");

    if (id == NULL || id[0] == '\0') {
        id = apr_table_get(r->subprocess_env, "UNIQUE_ID");
    }

    return id != NULL && id[0] != '\0' ? id : NULL;
}


static const char *
vigilcl_get_filename(vigilcl_tx_t *tx)
{
    /* Right after the request was read Apache has not yet mapped the URI to a file, so r->filename
       is usually unset and the name is put together: root /srv/www and URI /a.php give
       /srv/www/a.php. The result is never NULL, only empty when neither way works. */
    request_rec  *r = tx->request;
    const char   *root;

    if (r->filename != NULL && r->filename[0] != '\0') {
        return r->filename;
    }

    root = ap_document_root(r);
    if (root != NULL && tx->uri != NULL) {
        return apr_pstrcat(tx->pool, root, tx->uri, NULL);
    }

    return "";
}


static apr_status_t
vigilcl_transaction_cleanup(void *data)
{
    /* Runs when the transaction's pool is destroyed, with the request at the latest. APR destroys
       a child pool before it releases the parent's memory, so tx->request can still be used for
       logging here. */
    vigilcl_tx_t  *tx = data;
    request_rec   *r = tx->request;
    apr_status_t   rv;

    if (tx->body_file != NULL) {
        rv = apr_file_close(tx->body_file);
        if (rv != APR_SUCCESS && !APR_STATUS_IS_EBADF(rv)) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r,
                          "<%s> Unable to close temporary file '%s'.", tx->id,
                          tx->body_file_path);
        } else {
            ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "<%s> Temporary file '%s' closed.",
                          tx->id, tx->body_file_path);
        }

        rv = apr_file_remove(tx->body_file_path, tx->pool);
        if (rv != APR_SUCCESS && !APR_STATUS_IS_ENOENT(rv)) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r,
                          "<%s> Unable to remove temporary file '%s'.", tx->id,
                          tx->body_file_path);
        } else {
            ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "<%s> Temporary file '%s' removed.",
                          tx->id, tx->body_file_path);
        }
        tx->body_file = NULL;
    }

    if (tx->sock != NULL) {
        vigil_apache_close(r, tx->sock, tx->prefix);
        tx->sock = NULL;
    }

    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "<%s> Transaction destroyed.", tx->id);

    return APR_SUCCESS;
}


/* Exchange */

/* Moves length bytes in the time left of the exchange in progress. */
static int
vigilcl_transfer(vigilcl_tx_t *tx, int sending, char *buffer, apr_size_t length)
{
    request_rec   *r = tx->request;
    const char    *verb = sending ? "send" : "recv";
    /* One call, no second attempt: tx->deadline bounds it, and the caller has to set that first.
       It is not set here because the send and both receives of an exchange share one budget; a
       fresh 2 s for each would add up to 6. */
    apr_size_t     done = 0;
    apr_status_t   rv;

    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "<%s> Going to %s %lu bytes.", tx->id, verb,
                  (unsigned long) length);

    rv = vigil_apache_transfer(tx->sock, sending, buffer, length, &done, tx->deadline);
    if (rv != APR_SUCCESS) {
        if (vigil_apache_is_timeout(rv)) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r, "<%s> Unable to %s data in time.",
                          tx->id, verb);
        } else {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r,
                          "<%s> Unable to %s data, unexpected error.", tx->id, verb);
        }
        return 0;
    }

    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "<%s> All %lu bytes %s.", tx->id,
                  (unsigned long) length, sending ? "sent" : "received");

    return 1;
}


static int
vigilcl_send_packet(vigilcl_tx_t *tx, const char *bytes, apr_size_t length)
{
    return vigilcl_transfer(tx, 1, (char *) bytes, length);
}


static int
vigilcl_recv_exact(vigilcl_tx_t *tx, char *buffer, apr_size_t length)
{
    return vigilcl_transfer(tx, 0, buffer, length);
}


/* Builds the RequestPhase from the request and the captured body, sends it and reads one reply. On
   1 the reply lies in the transaction's pool; on 0 the outputs may not be used, and the hook sets
   skip_log. The socket stays open in both cases: the log phase uses it again, the clean-up closes
   it. */
static int
vigilcl_exchange(vigilcl_tx_t *tx, uint8_t **reply, apr_size_t *reply_length)
{
    request_rec        *r = tx->request;
    Waf__RequestPhase   msg = WAF__REQUEST_PHASE__INIT;
    size_t              size;
    uint8_t            *frame, head[VIGIL_WAF_REPLY_HEADER_SIZE];
    uint32_t            length;

    if (vigil_apache_request_fill(r, &tx->allocator, &msg, tx->uri) != 0) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "<%s> Unable to build request message.",
                      tx->id);
        return 0;
    }
    msg.id = (char *) tx->id;
    msg.body.data = NULL;
    msg.body.len = 0;
    msg.body_file = "";
    /* A body of 5000 bytes travels inside the message, one of 20000 as the path of the temporary
       file, so a large body does not count against the message limit below. With no body neither
       is set. */
    if (tx->replay_from_file) {
        msg.body_file = tx->body_file_path;
    } else if (tx->body_length > 0) {
        msg.body.data = (uint8_t *) tx->body_buffer;
        msg.body.len = tx->body_length;
    }
    msg.filename = (char *) vigilcl_get_filename(tx);
    msg.location_name = "";
    msg.location_is_re = 0;

    size = waf__request_phase__get_packed_size(&msg);
    if (size > VIGIL_WAF_MAX_REQUEST_SIZE) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "<%s> Request message is too big, %lu.",
                      tx->id, (unsigned long) size);
        return 0;
    }

    frame = apr_palloc(tx->pool, VIGIL_WAF_FRAME_HEADER_SIZE + size);
    size = vigil_waf_frame_pack(WAF__MESSAGE_TYPE__REQUEST, &msg.base, frame);

    /* Started after the body was read and the message built: a slow upload by the client does not
       eat into the daemon's 2 s. */
    tx->deadline = apr_time_now() + VIGILCL_TIMEOUT;
    if (!vigilcl_send_packet(tx, (const char *) frame, size)) {
        return 0;
    }

    if (!vigilcl_recv_exact(tx, (char *) head, sizeof(head))) {
        return 0;
    }

    /* High byte first: 00 00 02 00 announces 512 bytes. Zero and lengths past the limit are
       refused before the buffer is allocated. */
    length = vigil_waf_get_be32(head);
    if (length == 0) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "<%s> Response is empty.", tx->id);
        return 0;
    }
    if (length > VIGIL_WAF_MAX_REPLY_SIZE) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "<%s> Response is too big, %u bytes.",
                      tx->id, length);
        return 0;
    }

    *reply = apr_palloc(tx->pool, length);
    if (!vigilcl_recv_exact(tx, (char *) *reply, length)) {
        return 0;
    }
    *reply_length = length;

    return 1;
}


/* Verdicts */

static void
vigilcl_merge_headers(vigilcl_tx_t *tx, const Waf__Response *reply, apr_table_t *table)
{
    vigil_apache_merge_headers(tx->request, reply, table, APLOG_ERR, tx->prefix);
}


static void
vigilcl_write_response(vigilcl_tx_t *tx, const char *text, apr_size_t length)
{
    /* Writes an answer whose status the caller has already put in place. It changes only the type
       and length headers and marks the response as the module's own. A type merged from the reply
       wins over the HTML default, which is why vigilcl_page merges first. */
    request_rec  *r = tx->request;
    const char   *type;

    if (length == 0) {
        apr_table_unset(r->headers_out, "Content-Type");
        r->content_type = NULL;
    } else {
        type = apr_table_get(r->headers_out, "Content-Type");
        ap_set_content_type(r, apr_pstrdup(r->pool, type != NULL ? type : VIGILCL_PAGE_TYPE));
    }
    /* A length from the reply's headers need not match the text written here; without the header
       Apache works it out itself. */
    apr_table_unset(r->headers_out, "Content-Length");
    /* Set before the write: the bytes pass through vigilcl_out_filter, which leaves them uncopied
       because of this flag. */
    tx->response_written = 1;

    /* An empty body still makes Apache send the status line and headers: the request ends
     * here (the hook returns done), which writes them with a Content-Length of 0. */
    if (length > 0) {
        vigil_apache_write(r, text, length);
    }
}


static int
vigilcl_answer(vigilcl_tx_t *tx, int status)
{
    /* Answers with a bare status. status_line goes with it so that the two cannot disagree, and
       the constant 1 lets vigilcl_apply_verdict report the request as answered. */
    tx->request->status = status;
    tx->request->status_line = ap_get_status_line(status);
    vigilcl_write_response(tx, "", 0);

    return 1;
}


static int
vigilcl_redirect(vigilcl_tx_t *tx, int status, const char *location, const char *cookie)
{
    request_rec  *r = tx->request;

    cookie = vigil_waf_redirect_cookie(cookie != NULL ? cookie : "");

    /* A line break in either value would add header lines to the response. The action asked for
       the request to be stopped, so it gets a 500 and is not let through. */
    if (vigil_waf_has_crlf(location) || vigil_waf_has_crlf(cookie)) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "<%s> CR/LF in redirect Location or Set-Cookie; sending 500.", tx->id);
        return vigilcl_answer(tx, HTTP_INTERNAL_SERVER_ERROR);
    }

    apr_table_set(r->headers_out, "Location", location);
    /* The error headers go out with any status. */
    apr_table_set(r->err_headers_out, "Set-Cookie", cookie);

    return vigilcl_answer(tx, status);
}


static int
vigilcl_page(vigilcl_tx_t *tx, const Waf__Response *reply)
{
    /* vigilcl_apply_verdict has made sure that reply->data is present, which strlen below needs.
       Without a positive status the page goes out with the one the request already has. */
    request_rec  *r = tx->request;

    vigilcl_merge_headers(tx, reply, r->headers_out);
    if (reply->has_status_code && reply->status_code > 0) {
        r->status = reply->status_code;
        r->status_line = ap_get_status_line(reply->status_code);
    }
    vigilcl_write_response(tx, reply->data, strlen(reply->data));

    return 1;
}


static int
vigilcl_apply_verdict(const char *stage, vigilcl_tx_t *tx, const uint8_t *data,
    apr_size_t length)
{
    /* Returns 1 when the answer has been prepared here and the hook must end the request, 0 when
       the request goes on. It passes over the action twice: the first switch names it for the log
       and sorts out unknown values, the second acts. The response is not touched before the first
       switch and the check for a missing target are through. */
    request_rec    *r = tx->request;
    Waf__Response  *reply;
    const char     *text = NULL;
    int             action;

    reply = vigil_waf_response_unpack(&tx->allocator, data, length);
    if (reply == NULL) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "<%s> %s: Failed to unpack vigild response.",
                      tx->id, stage);
        tx->skip_log = 1;
        return 0;
    }

    action = (int) reply->action;
    tx->skip_log = !vigil_waf_action_passes(action);

    switch (action) {
    case WAF__ACTION__ALLOW:
        text = "Request is allowed (unconditionally).";
        break;
    case WAF__ACTION__WHITE:
        text = "Request is allowed (whitelist).";
        break;
    case WAF__ACTION__REMOTE_PROXY:
        text = "Request is allowed (remote proxy).";
        break;
    case WAF__ACTION__WHITE_STATIC:
        text = "Request is allowed (static whitelist).";
        break;
    case WAF__ACTION__ENGINE_OFF:
        text = "Engine if off.";
        break;
    case WAF__ACTION__DENY:
        text = "Request is denied (unconditionally).";
        break;
    case WAF__ACTION__DROP:
        text = "Request is dropped (unconditionally).";
        break;
    case WAF__ACTION__BLACK_DENY:
        text = "Request is denied (blacklist).";
        break;
    case WAF__ACTION__DENY_LOCAL:
        text = "Request is denied (local).";
        break;
    case WAF__ACTION__COUNTRY_BLACK_DENY:
        text = "Request is denied (country blaclist).";
        break;
    case WAF__ACTION__NOTFOUND:
        text = "Challenge not found.";
        break;
    case WAF__ACTION__UNSUPPORTED_TYPE:
        break;
    case WAF__ACTION__BADREQ:
        text = "Invalid challenge.";
        break;
    case WAF__ACTION__REDIRECT:
        text = "Redirect to location.";
        break;
    case WAF__ACTION__SPLASH_PASS:
        text = "Splash screen passed.";
        break;
    case WAF__ACTION__GRAYLIST:
        text = "Graylisted, sending splash.";
        break;
    case WAF__ACTION__SPLASH:
        text = "Sending splash.";
        break;
    default:
        /* A value from the wire may lie outside the enum; such a request goes on with its response
           headers untouched. */
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "<%s> %s: Unexpected action value %d.",
                      tx->id, stage, action);
        return 0;
    }

    if (text != NULL) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "<%s> %s: %s", tx->id, stage, text);
    }

    /* A redirect or page the daemon sent without its target or page cannot be applied:
     * the request goes on rather than getting an answer made up here. */
    if ((vigil_waf_action_redirects(action) || vigil_waf_action_shows_page(action))
        && !vigil_waf_str_present(reply->data))
    {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "<%s> %s: No %s in the reply, the request goes on.", tx->id, stage,
                      vigil_waf_action_redirects(action) ? "redirect location" : "page");
        return 0;
    }

    switch (action) {
    case WAF__ACTION__DENY:
    case WAF__ACTION__DROP:
    case WAF__ACTION__BLACK_DENY:
    case WAF__ACTION__DENY_LOCAL:
    case WAF__ACTION__COUNTRY_BLACK_DENY:
        return vigilcl_answer(tx, HTTP_FORBIDDEN);
    case WAF__ACTION__NOTFOUND:
        return vigilcl_answer(tx, HTTP_NOT_FOUND);
    case WAF__ACTION__UNSUPPORTED_TYPE:
        return vigilcl_answer(tx, HTTP_UNSUPPORTED_MEDIA_TYPE);
    case WAF__ACTION__BADREQ:
        return vigilcl_answer(tx, HTTP_BAD_REQUEST);
    case WAF__ACTION__REDIRECT:
        /* 307 makes the client repeat its method and body at the new place, while 302 lets
           browsers turn a POST into a GET. */
        return vigilcl_redirect(tx, HTTP_TEMPORARY_REDIRECT, reply->data, reply->splash_cookie);
    case WAF__ACTION__SPLASH_PASS:
        return vigilcl_redirect(tx, HTTP_MOVED_TEMPORARILY, reply->data, reply->splash_cookie);
    case WAF__ACTION__GRAYLIST:
    case WAF__ACTION__SPLASH:
        return vigilcl_page(tx, reply);
    }

    /* The passing actions and ENGINE_OFF. */
    vigilcl_merge_headers(tx, reply, r->headers_out);

    return 0;
}


/* The decision to send */

/* The rule the nginx connector sends by (vigil_waf_looks_dynamic), with this module's lines. */
static int
vigilcl_should_send(request_rec *r, const char *uri)
{
    size_t  len = uri != NULL ? strlen(uri) : 0;

    switch (vigil_waf_looks_dynamic(r->method, strlen(r->method), uri, len, r->args,
                                    r->args != NULL ? strlen(r->args) : 0))
    {
    case VIGIL_WAF_DYNAMIC_METHOD:
        return 1;

    case VIGIL_WAF_LOOKS_STATIC:
        if (len > 0) {
            ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                          "Skipping static-looking %s request: %s", r->method, uri);
        }
        return 0;

    default:
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "URI '%s' looks dynamic, sending to WAF.",
                      uri);
        return 1;
    }
}


/* Body capture */

/* Keeps a block that was read but could not be stored: the replay hands it back. */
static void
vigilcl_keep_tail(vigilcl_tx_t *tx, const char *block, apr_size_t n)
{
    /* The tail is not counted in body_length, so the stored part still ends there and the replay
       knows where to switch. The capture stops after keeping one, so a second cannot overwrite it. */
    tx->tail = apr_pmemdup(tx->pool, block, n);
    tx->tail_length = n;
}


static int
vigilcl_body_to_file(vigilcl_tx_t *tx, const char *block, apr_size_t n)
{
    /* Called when the next block no longer fits into memory: with 8192 bytes held and 8192 more
       read, 16384 exceed the 10239 allowed. The held bytes are written first, then the block, so
       an offset in the body is the same offset in the file. A failure leaves body_buffer and
       body_length as they were, and the caller falls back on them. */
    request_rec   *r = tx->request;
    const char    *dir;
    apr_status_t   rv;

    rv = apr_temp_dir_get(&dir, tx->pool);
    if (rv != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r, "<%s> Unable to get temporary directory.",
                      tx->id);
        return 0;
    }

    /* The X characters are overwritten with the real name, so body_file_path has to be a writable
       string from the pool; afterwards it is the path sent to the daemon. */
    tx->body_file_path = apr_pstrcat(tx->pool, dir, "/vigilcl-XXXXXX", NULL);
    /* Closed and removed by the transaction's clean-up, not by a pool clean-up of its own. */
    rv = apr_file_mktemp(&tx->body_file, tx->body_file_path,
                         APR_FOPEN_CREATE | APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_EXCL
                         | APR_FOPEN_NOCLEANUP, tx->pool);
    if (rv != APR_SUCCESS) {
        tx->body_file = NULL;
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r, "<%s> Unable to create temporary file.",
                      tx->id);
        return 0;
    }
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "<%s> Created temporary file '%s'.", tx->id,
                  tx->body_file_path);
    apr_file_perms_set(tx->body_file_path, APR_FPROT_UREAD | APR_FPROT_UWRITE);

    /* From here on a failure keeps body_file set, so the clean-up still removes the half-written
       file. */
    rv = apr_file_write_full(tx->body_file, tx->body_buffer, tx->body_length, NULL);
    if (rv != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r,
                      "<%s> Unable to write accumulated data to temporary file.", tx->id);
        return 0;
    }

    rv = apr_file_write_full(tx->body_file, block, n, NULL);
    if (rv != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r, "<%s> Unable to write to temporary file.",
                      tx->id);
        return 0;
    }

    /* Set only now that both writes are complete; the caller adds n to body_length. */
    tx->replay_from_file = 1;

    return 1;
}


/*
 * Reads the whole body: OK when it was read to its end, 413 past the cap, DECLINED when the
 * read failed part way. Every byte read is kept (memory, file or tail), so that a request
 * that goes on after a failure gets them back before the rest Apache still has to read.
 */
static int
vigilcl_capture_body(vigilcl_tx_t *tx)
{
    request_rec   *r = tx->request;
    char          *block;
    long           n;
    apr_status_t   rv;

    block = apr_palloc(tx->pool, VIGILCL_BLOCK_SIZE);

    for (;;) {
        n = ap_get_client_block(r, block, VIGILCL_BLOCK_SIZE);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                          "<%s> Error reading request body (ap_get_client_block returned %ld).",
                          tx->id, n);
            tx->capture_partial = 1;
            return DECLINED;
        }

        /* Tested before the block is stored, in 64 bits so that the sum cannot wrap. A body of
           exactly 268435456 bytes is still accepted, one byte more is not. */
        if ((apr_uint64_t) tx->body_length + (apr_uint64_t) n > VIGILCL_BODY_CAP) {
            /* APR's formatter knows no %llu: its own 64-bit conversion. */
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                          "<%s> Request body exceeded %" APR_UINT64_T_FMT " byte cap; refusing.",
                          tx->id, VIGILCL_BODY_CAP);
            return HTTP_REQUEST_ENTITY_TOO_LARGE;
        }

        if (tx->body_file != NULL) {
            rv = apr_file_write_full(tx->body_file, block, (apr_size_t) n, NULL);
            if (rv != APR_SUCCESS) {
                ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r,
                              "<%s> Unable to write to temporary file.", tx->id);
                /* The write may have left part of the block in the file. body_length was not
                   advanced, so the replay stops reading the file before that part and takes the
                   whole block from the tail. */
                vigilcl_keep_tail(tx, block, (apr_size_t) n);
                tx->capture_partial = 1;
                return DECLINED;
            }
            ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                          "<%s> %lu bytes appended to temporary file.", tx->id,
                          (unsigned long) n);

        } else if (tx->body_length + (apr_size_t) n <= VIGILCL_BODY_BUFFER_SIZE - 1) {
            /* With 10000 bytes held, a block of 239 still lands here and one of 240 moves the body
               to a file. */
            memcpy(tx->body_buffer + tx->body_length, block, (size_t) n);
            ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                          "<%s> %lu bytes appended to memory buffer.", tx->id,
                          (unsigned long) n);

        } else if (!vigilcl_body_to_file(tx, block, (apr_size_t) n)) {
            /* What reached the file is also still in memory: replay from there. */
            tx->replay_from_file = 0;
            vigilcl_keep_tail(tx, block, (apr_size_t) n);
            tx->capture_partial = 1;
            return DECLINED;
        }

        /* Counted after the block is stored, so that body_length never covers bytes the replay
           could not read back. */
        tx->body_length += (apr_size_t) n;
    }

    tx->request_body_transfer_finished = 1;

    return OK;
}


/*
 * Hands the captured body back to Apache: through the replay filter, with the request's
 * headers describing it when it was read whole.
 */
static void
vigilcl_replay_body(vigilcl_tx_t *tx)
{
    request_rec  *r = tx->request;

    /* The headers change only for a body read whole: it is no longer chunked and its length is
       known. After a partial read the rest still comes from the client, so the original
       description stays. */
    if (tx->request_body_transfer_finished) {
        apr_table_unset(r->headers_in, "Transfer-Encoding");
        apr_table_setn(r->headers_in, "Content-Length",
                       apr_psprintf(r->pool, "%" APR_SIZE_T_FMT, tx->body_length));
        /* For handlers that read with ap_get_client_block without setting up again. */
        r->remaining = (apr_off_t) tx->body_length;
        r->read_chunked = 0;
    }
    ap_add_input_filter_handle(vigilcl_in_filter_handle, tx, r, r->connection);
    /* ap_should_client_block answers no once bytes have been read; the capture has raised this
       counter, so a handler would otherwise see no body at all. */
    r->read_length = 0;
}


/* Hooks */

static int
vigilcl_check_request(request_rec *r)
{
    /* The order matters: the connection is made before the first body byte is read. Up to that
       point DECLINED leaves the body with Apache and needs no repair; afterwards the bytes taken
       from the client have to be given back by vigilcl_replay_body if the request goes on. */
    vigil_apache_server_conf_t  *conf;
    vigilcl_tx_t                *tx;
    apr_allocator_t             *allocator;
    apr_pool_t                  *pool;
    const char                  *uri, *id;
    uint8_t                     *reply;
    apr_size_t                   reply_length = 0;
    int                          rc;

    if (!ap_is_initial_req(r)) {
        return DECLINED;
    }

    uri = vigil_apache_decoded_uri(r, r->pool);
    if (!vigilcl_should_send(r, uri)) {
        return DECLINED;
    }

    /* Prepares the request for ap_should_client_block and ap_get_client_block below, and lets
       chunked bodies arrive already decoded. */
    rc = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
    if (rc == HTTP_REQUEST_ENTITY_TOO_LARGE) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Request body is too large, skipping.");
        return DECLINED;
    }
    if (rc != OK) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "Unable to set dechunk option.");
        return DECLINED;
    }

    if (apr_allocator_create(&allocator) != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "Unable to create new pool for transaction.");
        return DECLINED;
    }
    apr_allocator_max_free_set(allocator, VIGILCL_POOL_MAX_FREE);
    if (apr_pool_create_ex(&pool, r->pool, NULL, allocator) != APR_SUCCESS) {
        apr_allocator_destroy(allocator);
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "Unable to create new pool for transaction.");
        return DECLINED;
    }
    /* From here destroying the pool destroys the allocator too, and the error returns below depend
       on it. Before this line the allocator had to be destroyed by hand. */
    apr_allocator_owner_set(allocator, pool);

    id = vigilcl_get_id(r);
    if (id == NULL) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "Module 'mod_unique_id' is required.");
        apr_pool_destroy(pool);
        return DECLINED;
    }

    /* Zeroed memory matters: flags, counters and pointers all start as 0 or NULL, and the filters
       and the clean-up test them without further set-up. */
    tx = apr_pcalloc(pool, sizeof(vigilcl_tx_t));
    tx->request = r;
    tx->id = id;
    tx->prefix = apr_pstrcat(pool, "<", id, "> ", NULL);
    tx->pool = pool;
    tx->uri = uri;
    tx->allocator.alloc = vigilcl_pcalloc;
    tx->allocator.free = vigilcl_pfree;
    tx->allocator.allocator_data = pool;

    conf = ap_get_module_config(r->server->module_config, &vigilcl_module);
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "<%s> Connecting to '%s'...", id,
                  conf->socket_path);
    tx->sock = vigil_apache_connect(r, pool, conf->socket_path, tx->prefix, VIGILCL_TIMEOUT);
    if (tx->sock == NULL) {
        apr_pool_destroy(pool);
        return DECLINED;
    }
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "<%s> Connection established.", id);

    tx->has_body = ap_should_client_block(r) ? 1 : 0;
    /* Published only once the connection stands: the earlier error returns destroy the pool, and a
       pointer left in the request would outlive it. */
    ap_set_module_config(r->request_config, &vigilcl_module, tx);
    apr_table_setn(r->notes, VIGILCL_NOTE, tx->id);
    /* Registered after the connect. APR runs a pool's clean-ups last in, first out, so this one
       comes before any that the connect may have registered on the same pool. */
    apr_pool_cleanup_register(pool, tx, vigilcl_transaction_cleanup, apr_pool_cleanup_null);
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "<%s> Transaction created.", id);

    tx->response_body_data = apr_palloc(pool, VIGILCL_RESPONSE_COPY);
    ap_add_output_filter_handle(vigilcl_out_filter_handle, tx, r, r->connection);

    if (!tx->has_body) {
        if (!vigilcl_exchange(tx, &reply, &reply_length)) {
            tx->skip_log = 1;
            return DECLINED;
        }
        return vigilcl_apply_verdict("[process_request]", tx, reply, reply_length) ? DONE
                                                                                    : DECLINED;
    }

    tx->body_buffer = apr_palloc(pool, VIGILCL_BODY_BUFFER_SIZE);
    rc = vigilcl_capture_body(tx);
    /* The one capture result that stops the request: Apache answers with the 413, and no replay is
       set up. */
    if (rc == HTTP_REQUEST_ENTITY_TOO_LARGE) {
        tx->skip_log = 1;
        return rc;
    }

    if (rc != OK) {
        /* Unchecked, but with every byte the module took from the client. */
        tx->skip_log = 1;
        vigilcl_replay_body(tx);
        return DECLINED;
    }

    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "<%s> Request body transfer finished.", id);
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                  "<%s> Processing the request, request body size: %lu bytes.", id,
                  (unsigned long) tx->body_length);

    /* A verdict that brought its own answer ends here with DONE. A passing one and a failed
       exchange both go on to the replay, without which the handler would find the body already
       consumed. */
    if (vigilcl_exchange(tx, &reply, &reply_length)) {
        if (vigilcl_apply_verdict("[process_request_body]", tx, reply, reply_length)) {
            return DONE;
        }
    } else {
        tx->skip_log = 1;
    }

    vigilcl_replay_body(tx);

    return DECLINED;
}


/* Body replay */

static int
vigilcl_replay_armed(const vigilcl_tx_t *tx)
{
    /* False when there was no body, and also after a 413, where neither flag is set. */
    return tx->has_body && (tx->request_body_transfer_finished || tx->capture_partial);
}


static apr_status_t
vigilcl_in_filter(ap_filter_t *f, apr_bucket_brigade *bb, ap_input_mode_t mode,
    apr_read_type_e block, apr_off_t readbytes)
{
    /* Serves the stored body in place of the client connection: first body_length bytes from
       memory or file, then the tail, at most one piece per call. Read modes other than
       AP_MODE_READBYTES pass straight to the next filter. */
    vigilcl_tx_t  *tx = f->ctx;
    request_rec   *r = f->r;
    apr_size_t     total, remaining, size, offset;
    const char    *from;
    char          *piece;
    apr_status_t   rv;

    if (mode != AP_MODE_READBYTES || tx == NULL || !vigilcl_replay_armed(tx)) {
        return ap_get_brigade(f->next, bb, mode, block, readbytes);
    }

    total = tx->body_length + tx->tail_length;
    remaining = total - tx->replayed;

    if (remaining > 0) {
        /* The smallest of three: what is left, 8192 and what the caller asked for. With 20000
           left, a call for 4000 gets 4000 and one for 65536 gets 8192. */
        size = remaining < VIGILCL_BLOCK_SIZE ? remaining : VIGILCL_BLOCK_SIZE;
        if (readbytes > 0 && (apr_size_t) readbytes < remaining && (apr_size_t) readbytes < size) {
            size = (apr_size_t) readbytes;
        }

        if (tx->replayed < tx->body_length) {
            offset = tx->replayed;
            /* A piece never crosses from body to tail, as they lie in different places. With
               body_length 10000, a tail of 500 and 8192 replayed, this call yields 1808 bytes and
               the next the 500. */
            if (size > tx->body_length - offset) {
                size = tx->body_length - offset;
            }
            if (tx->replay_from_file) {
                apr_off_t  pos = (apr_off_t) offset;

                from = "temporary file";
                /* One buffer serves all calls: size is at most 8192, and the bucket below copies
                   what it is given. */
                if (tx->replay_buffer == NULL) {
                    tx->replay_buffer = apr_palloc(tx->pool, VIGILCL_BLOCK_SIZE);
                }
                piece = tx->replay_buffer;
                /* The capture left the file position behind the last write, so a piece is sought
                   by its own offset. */
                rv = apr_file_seek(tx->body_file, APR_SET, &pos);
                if (rv != APR_SUCCESS) {
                    ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r,
                                  "<%s> Unable to seek temporary file for body replay.", tx->id);
                    return rv;
                }
                /* Fewer bytes than asked for is an error here, so a shortened file stops the read
                   instead of passing for a shorter body. */
                rv = apr_file_read_full(tx->body_file, piece, size, NULL);
                if (rv != APR_SUCCESS) {
                    ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r,
                                  "<%s> Unable to read temporary file for body replay.", tx->id);
                    return rv;
                }
            } else {
                from = "memory";
                piece = tx->body_buffer + offset;
            }
        } else {
            from = "memory";
            piece = tx->tail + (tx->replayed - tx->body_length);
        }

        /* Without a free function the bucket takes a copy of its own. */
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(piece, size, NULL, bb->bucket_alloc));
        tx->replayed += size;
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                      "<%s> Replaying %lu bytes from %s, %lu of %lu total.", tx->id,
                      (unsigned long) size, from, (unsigned long) tx->replayed,
                      (unsigned long) total);

        if (tx->replayed < total) {
            return APR_SUCCESS;
        }
    }

    tx->end_sent = 1;
    /* Out of the chain from now on, so later reads reach the next filter directly; f itself stays
       valid for the f->next below. */
    ap_remove_input_filter(f);

    /* When nothing was replayed in this call the brigade is still empty, so the read is passed on
       at once instead of returning without data. */
    if (tx->capture_partial) {
        /* The rest of the body is still with the client: Apache reads it on. */
        return remaining > 0 ? APR_SUCCESS : ap_get_brigade(f->next, bb, mode, block, readbytes);
    }

    /* The client's body was read to its end already; this marker is what tells the reader so. An
       empty body gets it alone. */
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(bb->bucket_alloc));

    return APR_SUCCESS;
}


static void
vigilcl_insert_filter(request_rec *r)
{
    /* Runs before the handler, for redirected requests as well. If the request was redirected
       before its body was consumed, the new request gets the replay filter too and continues at
       tx->replayed. */
    vigilcl_tx_t  *tx;
    ap_filter_t   *f;

    if (r->main != NULL) {
        return;
    }

    tx = vigilcl_get_transaction(r);
    if (tx == NULL || !vigilcl_replay_armed(tx) || tx->end_sent) {
        return;
    }

    /* vigilcl_replay_body may have added the filter to this very chain already; one per
       transaction is enough, as its position is kept in tx. */
    for (f = r->input_filters; f != NULL; f = f->next) {
        if (f->frec == vigilcl_in_filter_handle && f->ctx == tx) {
            return;
        }
    }

    ap_add_input_filter_handle(vigilcl_in_filter_handle, tx, r, r->connection);
}


/* Response copy */

static apr_status_t
vigilcl_out_filter(ap_filter_t *f, apr_bucket_brigade *bb)
{
    /* Copies up to the first 4096 bytes of the application's response for the LogPhase and hands
       each brigade on with its data intact. When the copy is full, the answer is the module's own
       or no LogPhase will be sent, brigades pass without a look. */
    vigilcl_tx_t  *tx = f->ctx;
    apr_bucket    *b;
    const char    *data;
    apr_size_t     len, room;

    if (tx == NULL || tx->response_written || tx->skip_log
        || tx->copied >= VIGILCL_RESPONSE_COPY)
    {
        return ap_pass_brigade(f->next, bb);
    }

    for (b = APR_BRIGADE_FIRST(bb);
         b != APR_BRIGADE_SENTINEL(bb) && tx->copied < VIGILCL_RESPONSE_COPY;
         b = APR_BUCKET_NEXT(b))
    {
        if (APR_BUCKET_IS_EOS(b)) {
            break;
        }
        if (APR_BUCKET_IS_METADATA(b)) {
            continue;
        }
        /* Reading may change the bucket's form, for instance from file to memory, but its data
           stays in the brigade. After a failed read the copying stops for this brigade, and the
           next filter gets it all the same. */
        if (apr_bucket_read(b, &data, &len, APR_BLOCK_READ) != APR_SUCCESS) {
            break;
        }
        /* With 4000 bytes copied and 500 read, 96 are taken. */
        room = VIGILCL_RESPONSE_COPY - tx->copied;
        if (len > room) {
            len = room;
        }
        memcpy(tx->response_body_data + tx->copied, data, len);
        tx->copied += len;
    }

    return ap_pass_brigade(f->next, bb);
}


/* Log phase */

static int
vigilcl_log_phase(request_rec *r)
{
    /* Reports the finished response to the daemon and then ends the conversation, without reading
       a reply. DECLINED is returned on each path, so that other loggers run; where an error
       returns early, the socket is left to the transaction's clean-up. */
    vigilcl_tx_t  *tx;
    request_rec   *final;
    Waf__LogPhase  msg = WAF__LOG_PHASE__INIT;
    const char    *value;
    size_t         size;
    uint8_t       *frame;
    apr_status_t   rv;

    tx = vigilcl_get_transaction(r);
    if (tx == NULL || tx->sock == NULL) {
        return DECLINED;
    }

    if (tx->skip_log) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                      "<%s> Skipping log phase because response action is disruptive or no "
                      "response on request message.", tx->id);
        goto shutdown;
    }

    for (final = r; final->next != NULL; final = final->next) {
        /* the last request of the internal redirects */
    }
    /* Steps back past requests without response headers: in a chain A, B, C where C has none, B is
       reported if it has some. */
    while (final->prev != NULL && apr_is_empty_table(final->headers_out)) {
        final = final->prev;
    }

    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                  "<%s> Sending response message from logging phase.", tx->id);

    msg.id = (char *) tx->id;
    msg.server_status_code = final->status;
    msg.http_version = (char *) final->protocol;
    if (tx->copied > 0) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                      "<%s> Including %lu bytes of response body in log phase.", tx->id,
                      (unsigned long) tx->copied);
        msg.body.data = (uint8_t *) tx->response_body_data;
        msg.body.len = tx->copied;
    }

    /* One slot for each entry of both tables and three for Host, Server and Date: 5 and 1 entries
       need 9. The array has to be large enough beforehand, as the appends are given no size. */
    size = (size_t) apr_table_elts(final->headers_out)->nelts
           + (size_t) apr_table_elts(final->err_headers_out)->nelts + 3;
    msg.headers = apr_palloc(tx->pool, size * sizeof(Waf__Header *));
    if (vigil_apache_append_table(&tx->allocator, final->headers_out, msg.headers,
                                  &msg.n_headers) != 0
        || vigil_apache_append_table(&tx->allocator, final->err_headers_out, msg.headers,
                                     &msg.n_headers) != 0)
    {
        return DECLINED;
    }
    value = apr_table_get(final->headers_in, "Host");
    vigil_apache_append_header(&tx->allocator, "Host", value ? value : "localhost",
                               msg.headers, &msg.n_headers);
    value = apr_table_get(final->headers_out, "Server");
    vigil_apache_append_header(&tx->allocator, "Server", value ? value : "Apache",
                               msg.headers, &msg.n_headers);
    value = apr_table_get(final->headers_out, "Date");
    vigil_apache_append_header(&tx->allocator, "Date",
                               value ? value : "Mon, 28 Sep 1970 06:00:00 GMT", msg.headers,
                               &msg.n_headers);

    size = waf__log_phase__get_packed_size(&msg);
    if (size > VIGIL_WAF_MAX_REQUEST_SIZE) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "<%s> Response message is too big, %lu.",
                      tx->id, (unsigned long) size);
        return DECLINED;
    }

    frame = apr_palloc(tx->pool, VIGIL_WAF_FRAME_HEADER_SIZE + size);
    size = vigil_waf_frame_pack(WAF__MESSAGE_TYPE__LOG, &msg.base, frame);
    /* The old deadline dates from before the handler ran, so the send gets a new one. */
    tx->deadline = apr_time_now() + VIGILCL_TIMEOUT;
    if (!vigilcl_send_packet(tx, (const char *) frame, size)) {
        return DECLINED;
    }

shutdown:
    /* Ends both directions so that the daemon sees the end of the stream now; the descriptor
       itself is closed by the clean-up. */
    rv = apr_socket_shutdown(tx->sock, APR_SHUTDOWN_READWRITE);
    if (rv != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r,
                      "<%s> Unable to shutdown transaction socket.", tx->id);
    }

    return DECLINED;
}


static void
vigilcl_register_hooks(apr_pool_t *p)
{
    /* The request's UNIQUE_ID is the exchange's id: mod_unique_id names it first. */
    static const char * const  after[] = { "mod_unique_id.c", NULL };

    ap_log_perror(APLOG_MARK, APLOG_DEBUG, 0, p, "Registering handlers.");

    ap_hook_post_read_request(vigilcl_check_request, after, NULL, APR_HOOK_MIDDLE);
    /* CONTENT_SET places the replay above Apache's HTTP input filter, so that f->next leads on to
       the client. */
    vigilcl_in_filter_handle = ap_register_input_filter(VIGILCL_IN_FILTER, vigilcl_in_filter,
                                                        NULL, AP_FTYPE_CONTENT_SET);
    /* RESOURCE filters run before content-set ones such as compression, so the copy holds the body
       before it is encoded. */
    vigilcl_out_filter_handle = ap_register_output_filter(VIGILCL_OUT_FILTER,
                                                          vigilcl_out_filter, NULL,
                                                          AP_FTYPE_RESOURCE);
    ap_hook_insert_filter(vigilcl_insert_filter, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_log_transaction(vigilcl_log_phase, NULL, NULL, APR_HOOK_MIDDLE);
}


static const command_rec  vigilcl_directives[] = {
    AP_INIT_TAKE1("VigildSocketPath", vigilcl_set_socket_path, NULL, RSRC_CONF,
                  "Path to vigild socket."),
    { NULL }
};


module AP_MODULE_DECLARE_DATA VIGIL_MODULE_EXPORT vigilcl_module = {
    STANDARD20_MODULE_STUFF,
    NULL,                            /* per-directory configuration */
    NULL,                            /* merge per-directory configuration */
    vigilcl_create_server_config,
    vigil_apache_server_conf_merge,
    vigilcl_directives,
    vigilcl_register_hooks,
    AP_MODULE_FLAG_NONE
};
