/*
 * Code shared by the web-server modules (the nginx and Apache connectors and access checkers):
 * the WAF socket's frames, the messages generated from proto/waf.proto, reading a reply frame
 * and the checks a decoded reply must pass before a module applies it.
 *
 * Plain C without any web-server type: every allocation goes through the caller's
 * ProtobufCAllocator, which a module sets up over its request pool (nginx pool, APR pool), so
 * nothing here is freed on its own and nothing outlives the request.
 *
 * Frames on the WAF socket (all integers big-endian):
 *   module -> daemon: 1 type byte (Waf__MessageType), 4-byte length L, L bytes of message
 *   daemon -> module: 4-byte length L, L bytes of an encoded Waf__Response
 * The daemon reads the 5 header bytes of a frame in one read, so a module writes a whole frame
 * with one write whenever it can.
 *
 * Build: compile vigil_waf.c and the generated waf.pb-c.c into the module and link
 * -lprotobuf-c; the directory of waf.pb-c.h must be on the include path.
 */

#ifndef VIGIL_WAF_H
#define VIGIL_WAF_H

#include <stddef.h>
#include <stdint.h>

#include "waf.pb-c.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The modules are built with hidden symbols: only what the web server looks up when it loads
 * one (the module record, and nginx's module lists) is exported, so two modules loaded into
 * one server never bind to each other's copies of the code they share.
 */
#define VIGIL_MODULE_EXPORT  __attribute__((visibility("default")))

/* Type byte and length in front of a module's frame; length in front of a reply. */
#define VIGIL_WAF_FRAME_HEADER_SIZE  5
#define VIGIL_WAF_REPLY_HEADER_SIZE  4

/* The daemon refuses request frames whose message is longer than this. */
#define VIGIL_WAF_MAX_REQUEST_SIZE   268435456u

/* Reply payload limit of the Apache modules and the access checkers. */
#define VIGIL_WAF_MAX_REPLY_SIZE     1048576u

/* How long a module waits for the daemon: the deadline of one whole exchange, in ms. */
#define VIGIL_WAF_TIMEOUT_MS         2000

/* Results of the reply readers. */
#define VIGIL_WAF_OK         0   /* a whole reply frame is there */
#define VIGIL_WAF_AGAIN      1   /* more bytes are needed */
#define VIGIL_WAF_TOO_LARGE  2   /* the announced payload is above the limit */
#define VIGIL_WAF_NOMEM      3   /* the allocator failed */


/* Big-endian 32-bit integers. */
uint32_t vigil_waf_get_be32(const uint8_t *p);
void vigil_waf_put_be32(uint8_t *p, uint32_t v);

/* Bytes of the frame that carries msg: the 5 header bytes plus the packed message. */
size_t vigil_waf_frame_size(const ProtobufCMessage *msg);

/*
 * Writes the frame of msg (type byte, length, message) to out, which must hold
 * vigil_waf_frame_size(msg) bytes, and returns the number of bytes written.
 */
size_t vigil_waf_frame_pack(Waf__MessageType type, const ProtobufCMessage *msg, uint8_t *out);

/*
 * Looks at the unread bytes of a reply buffer: VIGIL_WAF_AGAIN while the 4 length bytes or the
 * payload are incomplete, VIGIL_WAF_TOO_LARGE when the announced length is above max_payload,
 * VIGIL_WAF_OK when buf holds the whole frame; *payload_len is set once the length is known.
 * Bytes after the frame (a second frame) are the caller's to report; they are never used.
 */
int vigil_waf_reply_scan(const uint8_t *buf, size_t used, size_t max_payload,
    uint32_t *payload_len);

/*
 * An incremental reader of one reply frame for modules that receive straight into exactly
 * sized memory: first the 4 length bytes, then a payload buffer of the announced size taken
 * from the allocator.
 *
 *   vigil_waf_reply_reader_init(&rd, VIGIL_WAF_MAX_REPLY_SIZE);
 *   while ((n = vigil_waf_reply_reader_space(&rd, &dst)) > 0) {
 *       got = recv(fd, dst, n, 0);                      (errors, EOF, waiting: caller's)
 *       rc = vigil_waf_reply_reader_advance(&rd, got, allocator);
 *       if (rc != VIGIL_WAF_AGAIN) break;
 *   }
 *   ... rd.payload, rd.payload_len when rc == VIGIL_WAF_OK
 *
 * A payload length of 0 is complete at once (with payload NULL); it does not decode as a
 * Response, which the caller finds when it unpacks it.
 */
typedef struct {
    uint8_t    head[VIGIL_WAF_REPLY_HEADER_SIZE];
    size_t     head_len;
    uint32_t   payload_len;
    uint8_t   *payload;
    size_t     received;
    size_t     max_payload;
    unsigned   have_length:1;
    unsigned   complete:1;
} vigil_waf_reply_reader_t;

void vigil_waf_reply_reader_init(vigil_waf_reply_reader_t *rd, size_t max_payload);

/* Where the next received bytes go and how many are wanted; 0 once the frame is complete. */
size_t vigil_waf_reply_reader_space(vigil_waf_reply_reader_t *rd, uint8_t **dst);

/*
 * Accounts for n bytes received into the space last given. Returns VIGIL_WAF_AGAIN,
 * VIGIL_WAF_OK (complete), VIGIL_WAF_TOO_LARGE (the length is above the limit) or
 * VIGIL_WAF_NOMEM (the payload buffer could not be allocated).
 */
int vigil_waf_reply_reader_advance(vigil_waf_reply_reader_t *rd, size_t n,
    ProtobufCAllocator *allocator);

/* Decodes a reply payload with the allocator; NULL when it is not a valid Response. */
Waf__Response *vigil_waf_response_unpack(ProtobufCAllocator *allocator, const uint8_t *data,
    size_t len);


/* Action classes. */

/* One of the values of the Action enumeration. */
int vigil_waf_action_is_known(int action);
/* ALLOW, WHITE, REMOTE_PROXY, WHITE_STATIC: the request goes on (a LogPhase may follow). */
int vigil_waf_action_passes(int action);
/* DENY, DROP, BLACK_DENY, DENY_LOCAL. */
int vigil_waf_action_denies(int action);
/* GRAYLIST, SPLASH: the reply's data is an HTML page to send. */
int vigil_waf_action_shows_page(int action);
/* REDIRECT, SPLASH_PASS: the reply's data is a redirect target. */
int vigil_waf_action_redirects(int action);

/*
 * The word a module's access_check_verdict variable shows for a reply, or NULL when it reads
 * "none". With whole_deny_family set, DROP, BLACK_DENY and DENY_LOCAL read "blacklisted" like
 * DENY (the access checkers); otherwise only DENY does (the connector).
 */
const char *vigil_waf_verdict_word(int action, int whole_deny_family);


/*
 * Why a reply cannot be applied as it is. A module that gets one of these lets the request
 * pass with its log line: the firewall fails open rather than answering with an error.
 */
typedef enum {
    VIGIL_WAF_REPLY_USABLE = 0,
    VIGIL_WAF_REPLY_UNKNOWN_ACTION,    /* action outside the enumeration */
    VIGIL_WAF_REPLY_NO_TARGET,         /* REDIRECT or SPLASH_PASS without data */
    VIGIL_WAF_REPLY_CRLF_TARGET,       /* redirect target with CR or LF */
    VIGIL_WAF_REPLY_CRLF_COOKIE,       /* redirect cookie with CR or LF */
    VIGIL_WAF_REPLY_NO_PAGE            /* GRAYLIST or SPLASH without data */
} vigil_waf_reply_fault_t;

/* The first fault of a decoded reply, in the order the values above are listed. */
vigil_waf_reply_fault_t vigil_waf_reply_check(const Waf__Response *reply);


/* Texts. */

/* A string field counts as absent when it is NULL or empty. */
int vigil_waf_str_present(const char *s);
/* The text contains CR or LF (a header value with one would split the response). */
int vigil_waf_has_crlf(const char *s);
/* NUL-terminated copy of len bytes from the allocator; NULL for empty input or on failure. */
char *vigil_waf_strndup(ProtobufCAllocator *allocator, const void *data, size_t len);

/*
 * The path (len bytes) ends, compared without case, with one of the script extensions the
 * connectors always send: .php .php3 .php4 .php5 .php7 .php8 .php9 .cgi .jsp .asp .aspx .pl
 * .py .rb .do .action.
 */
int vigil_waf_has_script_extension(const char *path, size_t len);


/*
 * Whether a request looks dynamic, the one rule both connectors send by (what their locations
 * or handlers say comes first and is theirs). The first rule that holds gives the reason:
 */
typedef enum {
    VIGIL_WAF_LOOKS_STATIC = 0,
    VIGIL_WAF_DYNAMIC_METHOD,      /* POST, PUT, DELETE or PATCH */
    VIGIL_WAF_DYNAMIC_DIRECTORY,   /* the path ends with "/" */
    VIGIL_WAF_DYNAMIC_TRAVERSAL,   /* the path holds "../" or "/.." */
    VIGIL_WAF_DYNAMIC_EXTENSION,   /* a script extension (above) */
    VIGIL_WAF_DYNAMIC_PATH_INFO,   /* a script extension followed by "/": "/index.php/x.css" */
    VIGIL_WAF_DYNAMIC_QUERY,       /* three or more "&" in the query */
    VIGIL_WAF_DYNAMIC_PREFIX       /* a path prefix of applications' entry points */
} vigil_waf_dynamic_t;

/*
 * The path prefixes, compared without case as a case-insensitive application would: /api/,
 * /login, /admin, /logout, /session, /auth and the daemon's default challenge check path; as
 * one pattern text for log lines.
 */
#define VIGIL_WAF_SPLASH_CHECK_PATH  "/z8c3e9b27a4f15d60c2b8e7a19f4d3c06b5e2a8d1"
#define VIGIL_WAF_DYNAMIC_PREFIXES                                             \
    "(?i)^/(?:api/|login|admin|logout|session|auth|"                            \
    "z8c3e9b27a4f15d60c2b8e7a19f4d3c06b5e2a8d1)"

/*
 * method: the request method as sent (compared exactly); path: the decoded path without the
 * query; query: the query string or NULL. Lengths are in bytes; no text needs a terminator.
 */
vigil_waf_dynamic_t vigil_waf_looks_dynamic(const char *method, size_t method_len,
    const char *path, size_t path_len, const char *query, size_t query_len);

/*
 * The Set-Cookie value of a redirect: the text after the first ':' of splash_cookie (the
 * daemon may send it as a whole "Set-Cookie: ..." header line), else the whole value; NULL
 * for NULL.
 */
const char *vigil_waf_redirect_cookie(const char *splash_cookie);

/*
 * A Header message with copies of the name and value (empty ones stay NULL, which encodes as
 * the empty string); NULL when an allocation fails.
 */
Waf__Header *vigil_waf_header_new(ProtobufCAllocator *allocator, const void *key, size_t klen,
    const void *value, size_t vlen);

/*
 * The http_version text of a request: the constants "HTTP/1.0", "HTTP/1.1", "HTTP/2.0" and
 * "HTTP/3.0", or "HTTP/<major>.<minor>" from the allocator for any other version (NULL when
 * that allocation fails).
 */
const char *vigil_waf_http_version(ProtobufCAllocator *allocator, int major, int minor);

#ifdef __cplusplus
}
#endif

#endif /* VIGIL_WAF_H */
