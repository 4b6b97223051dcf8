/*
 * Frames, reply reading and reply checks shared by the web-server modules (see vigil_waf.h).
 */

#include "vigil_waf.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>


/* Each byte is widened before the shift, since a first byte of 128 or more would overflow a signed
   int. Reading by bytes also needs no alignment: 00 00 01 02 gives 258. */
uint32_t
vigil_waf_get_be32(const uint8_t *p)
{
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8)
           | (uint32_t) p[3];
}


/* The inverse of vigil_waf_get_be32. Writing by bytes matters because vigil_waf_frame_pack stores
   the length at the odd offset 1. */
void
vigil_waf_put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t) (v >> 24);
    p[1] = (uint8_t) (v >> 16);
    p[2] = (uint8_t) (v >> 8);
    p[3] = (uint8_t) v;
}


/* The message must not change between this call and vigil_waf_frame_pack, or the buffer sized here
   no longer fits. */
size_t
vigil_waf_frame_size(const ProtobufCMessage *msg)
{
    return VIGIL_WAF_FRAME_HEADER_SIZE + protobuf_c_message_get_packed_size(msg);
}


size_t
vigil_waf_frame_pack(Waf__MessageType type, const ProtobufCMessage *msg, uint8_t *out)
{
    size_t  len;

    /* The message is packed first because the pack call yields the length that goes in front of
       it. A 10-byte message fills out[5] to out[14], the length field reads 10 and the result is
       15. */
    len = protobuf_c_message_pack(msg, out + VIGIL_WAF_FRAME_HEADER_SIZE);
    out[0] = (uint8_t) type;
    vigil_waf_put_be32(out + 1, (uint32_t) len);

    return VIGIL_WAF_FRAME_HEADER_SIZE + len;
}


int
vigil_waf_reply_scan(const uint8_t *buf, size_t used, size_t max_payload,
    uint32_t *payload_len)
{
    uint32_t  len;

    if (used < VIGIL_WAF_REPLY_HEADER_SIZE) {
        return VIGIL_WAF_AGAIN;
    }

    len = vigil_waf_get_be32(buf);
    *payload_len = len;

    /* Tested before completeness, so an oversized reply is refused from its 4 length bytes alone,
       without waiting for a payload the caller has no room for. */
    if (len > max_payload) {
        return VIGIL_WAF_TOO_LARGE;
    }

    /* The header size is subtracted from used, which is at least 4 here; adding it to len could
       wrap near the 32-bit maximum. With used 10 and len 6 the frame is complete. */
    if (used - VIGIL_WAF_REPLY_HEADER_SIZE < len) {
        return VIGIL_WAF_AGAIN;
    }

    return VIGIL_WAF_OK;
}


/* Call it again before each new reply: the zeroed counters and flags are what put the reader back
   at the length bytes. */
void
vigil_waf_reply_reader_init(vigil_waf_reply_reader_t *rd, size_t max_payload)
{
    memset(rd, 0, sizeof(*rd));
    rd->max_payload = max_payload;
}


size_t
vigil_waf_reply_reader_space(vigil_waf_reply_reader_t *rd, uint8_t **dst)
{
    if (rd->complete) {
        *dst = NULL;
        return 0;
    }

    /* With 3 length bytes received this offers head + 3 and asks for 1 byte. Since no more than
       the current part is requested, bytes behind the frame are never taken in. */
    if (!rd->have_length) {
        *dst = rd->head + rd->head_len;
        return VIGIL_WAF_REPLY_HEADER_SIZE - rd->head_len;
    }

    *dst = rd->payload + rd->received;
    return rd->payload_len - rd->received;
}


int
vigil_waf_reply_reader_advance(vigil_waf_reply_reader_t *rd, size_t n,
    ProtobufCAllocator *allocator)
{
    if (rd->complete) {
        return VIGIL_WAF_OK;
    }

    if (!rd->have_length) {
        /* n must not exceed the count vigil_waf_reply_reader_space returned, because nothing here
           carries surplus bytes over into the payload. */
        rd->head_len += n;
        if (rd->head_len < VIGIL_WAF_REPLY_HEADER_SIZE) {
            return VIGIL_WAF_AGAIN;
        }

        rd->payload_len = vigil_waf_get_be32(rd->head);
        rd->have_length = 1;

        /* On this return and on VIGIL_WAF_NOMEM payload stays NULL while the space function would
           still report wanted bytes, so the caller has to stop reading. */
        if (rd->payload_len > rd->max_payload) {
            return VIGIL_WAF_TOO_LARGE;
        }

        /* No further bytes will come to trigger completion, so an empty payload has to finish
           here, before the allocator is asked for 0 bytes. */
        if (rd->payload_len == 0) {
            rd->complete = 1;
            return VIGIL_WAF_OK;
        }

        rd->payload = allocator->alloc(allocator->allocator_data, rd->payload_len);
        if (rd->payload == NULL) {
            return VIGIL_WAF_NOMEM;
        }

        return VIGIL_WAF_AGAIN;
    }

    rd->received += n;
    if (rd->received < rd->payload_len) {
        return VIGIL_WAF_AGAIN;
    }

    rd->complete = 1;

    return VIGIL_WAF_OK;
}


/* The generated function takes the length before the data, the reverse of this one. The result
   lives in the allocator's memory, separate from the payload buffer. */
Waf__Response *
vigil_waf_response_unpack(ProtobufCAllocator *allocator, const uint8_t *data, size_t len)
{
    return waf__response__unpack(allocator, len, data);
}


/* Takes an int because a decoded reply can hold a number outside the enumeration. A new action in
   the schema must be added here too, or vigil_waf_reply_check rejects replies that use it. */
int
vigil_waf_action_is_known(int action)
{
    switch (action) {
    case WAF__ACTION__ALLOW:
    case WAF__ACTION__DENY:
    case WAF__ACTION__DROP:
    case WAF__ACTION__REDIRECT:
    case WAF__ACTION__ENGINE_OFF:
    case WAF__ACTION__NOTFOUND:
    case WAF__ACTION__WHITE:
    case WAF__ACTION__REMOTE_PROXY:
    case WAF__ACTION__WHITE_STATIC:
    case WAF__ACTION__BLACK_DENY:
    case WAF__ACTION__COUNTRY_BLACK_DENY:
    case WAF__ACTION__DENY_LOCAL:
    case WAF__ACTION__GRAYLIST:
    case WAF__ACTION__UNSUPPORTED_TYPE:
    case WAF__ACTION__SPLASH:
    case WAF__ACTION__SPLASH_PASS:
    case WAF__ACTION__BADREQ:
        return 1;
    }

    return 0;
}


/* The four class functions do not cover every known action: ENGINE_OFF, NOTFOUND,
   COUNTRY_BLACK_DENY, UNSUPPORTED_TYPE and BADREQ belong to none, so a caller has to handle them
   by name. */
int
vigil_waf_action_passes(int action)
{
    return action == WAF__ACTION__ALLOW || action == WAF__ACTION__WHITE
           || action == WAF__ACTION__REMOTE_PROXY || action == WAF__ACTION__WHITE_STATIC;
}


int
vigil_waf_action_denies(int action)
{
    return action == WAF__ACTION__DENY || action == WAF__ACTION__DROP
           || action == WAF__ACTION__BLACK_DENY || action == WAF__ACTION__DENY_LOCAL;
}


int
vigil_waf_action_shows_page(int action)
{
    return action == WAF__ACTION__GRAYLIST || action == WAF__ACTION__SPLASH;
}


int
vigil_waf_action_redirects(int action)
{
    return action == WAF__ACTION__REDIRECT || action == WAF__ACTION__SPLASH_PASS;
}


/* The words are string literals, which lets vigil_ngx_set_verdict point a variable at the result
   without copying it. */
const char *
vigil_waf_verdict_word(int action, int whole_deny_family)
{
    switch (action) {
    case WAF__ACTION__DENY:
        return "blacklisted";
    case WAF__ACTION__DROP:
    case WAF__ACTION__BLACK_DENY:
    case WAF__ACTION__DENY_LOCAL:
        return whole_deny_family ? "blacklisted" : NULL;
    case WAF__ACTION__COUNTRY_BLACK_DENY:
        return "blacklisted_country";
    case WAF__ACTION__GRAYLIST:
        return "graylist_captcha";
    case WAF__ACTION__UNSUPPORTED_TYPE:
        return "graylisted_blocked";
    case WAF__ACTION__SPLASH:
        return "splashscreen";
    }

    return NULL;
}


vigil_waf_reply_fault_t
vigil_waf_reply_check(const Waf__Response *reply)
{
    int  action = (int) reply->action;

    if (!vigil_waf_action_is_known(action)) {
        return VIGIL_WAF_REPLY_UNKNOWN_ACTION;
    }

    /* Cookie and target are checked for line breaks only for redirects; an ALLOW reply with such a
       cookie still comes out as usable. */
    if (vigil_waf_action_redirects(action)) {
        if (!vigil_waf_str_present(reply->data)) {
            return VIGIL_WAF_REPLY_NO_TARGET;
        }

        if (vigil_waf_has_crlf(reply->data)) {
            return VIGIL_WAF_REPLY_CRLF_TARGET;
        }

        /* A NULL cookie passes, as a redirect need not carry one. */
        if (vigil_waf_has_crlf(reply->splash_cookie)) {
            return VIGIL_WAF_REPLY_CRLF_COOKIE;
        }
    }

    if (vigil_waf_action_shows_page(action) && !vigil_waf_str_present(reply->data)) {
        return VIGIL_WAF_REPLY_NO_PAGE;
    }

    return VIGIL_WAF_REPLY_USABLE;
}


int
vigil_waf_str_present(const char *s)
{
    return s != NULL && s[0] != '\0';
}


int
vigil_waf_has_crlf(const char *s)
{
    return s != NULL && strpbrk(s, "\r\n") != NULL;
}


char *
vigil_waf_strndup(ProtobufCAllocator *allocator, const void *data, size_t len)
{
    char  *p;

    /* NULL therefore means either empty input or a failed allocation; a caller that must tell them
       apart looks at the length, as vigil_waf_header_new does. */
    if (data == NULL || len == 0) {
        return NULL;
    }

    p = allocator->alloc(allocator->allocator_data, len + 1);
    if (p == NULL) {
        return NULL;
    }

    memcpy(p, data, len);
    p[len] = '\0';

    return p;
}


static const char *vigil_waf_script_extensions[] = {
    ".php", ".php3", ".php4", ".php5", ".php7", ".php8", ".php9", ".cgi", ".jsp", ".asp",
    ".aspx", ".pl", ".py", ".rb", ".do", ".action"
};


int
vigil_waf_has_script_extension(const char *path, size_t len)
{
    size_t  i, n;

    for (i = 0; i < sizeof(vigil_waf_script_extensions) / sizeof(char *); i++) {
        n = strlen(vigil_waf_script_extensions[i]);
        /* The length test keeps path + len - n from pointing before the path. For "/a.php" with
           length 6, the last 4 bytes are compared with ".php". */
        if (len >= n && strncasecmp(path + len - n, vigil_waf_script_extensions[i], n) == 0) {
            return 1;
        }
    }

    return 0;
}


static int
vigil_waf_contains(const char *s, size_t len, const char *needle, size_t n)
{
    size_t  i;

    /* Written as i + n <= len because len - n would wrap for a text shorter than the needle. */
    for (i = 0; i + n <= len; i++) {
        if (memcmp(s + i, needle, n) == 0) {
            return 1;
        }
    }

    return 0;
}


static int
vigil_waf_method_is(const char *method, size_t len, const char *name)
{
    return len == strlen(name) && memcmp(method, name, len) == 0;
}


/* These entries decide; VIGIL_WAF_DYNAMIC_PREFIXES in the header repeats them as text for log
   lines, so both must be changed together. */
static const char *vigil_waf_dynamic_prefixes[] = {
    "/api/", "/login", "/admin", "/logout", "/session", "/auth", VIGIL_WAF_SPLASH_CHECK_PATH
};


/* The order of the tests decides the reported reason: a POST to /login gives
   VIGIL_WAF_DYNAMIC_METHOD, not the prefix. */
vigil_waf_dynamic_t
vigil_waf_looks_dynamic(const char *method, size_t method_len, const char *path,
    size_t path_len, const char *query, size_t query_len)
{
    size_t  i, n, amps;

    if (vigil_waf_method_is(method, method_len, "POST")
        || vigil_waf_method_is(method, method_len, "PUT")
        || vigil_waf_method_is(method, method_len, "DELETE")
        || vigil_waf_method_is(method, method_len, "PATCH"))
    {
        return VIGIL_WAF_DYNAMIC_METHOD;
    }

    /* The root path "/" counts as a directory too. The length test keeps an empty path from being
       read at index -1. */
    if (path_len > 0 && path[path_len - 1] == '/') {
        return VIGIL_WAF_DYNAMIC_DIRECTORY;
    }

    if (vigil_waf_contains(path, path_len, "../", 3)
        || vigil_waf_contains(path, path_len, "/..", 3))
    {
        return VIGIL_WAF_DYNAMIC_TRAVERSAL;
    }

    if (vigil_waf_has_script_extension(path, path_len)) {
        return VIGIL_WAF_DYNAMIC_EXTENSION;
    }

    /* Path info: a script runs whatever the name after it looks like. */
    for (i = 1; i < path_len; i++) {
        /* The path is tested as if it ended before this slash. In "/index.php/x.css" the slash at
           index 10 leaves "/index.php", which matches. */
        if (path[i] == '/' && vigil_waf_has_script_extension(path, i)) {
            return VIGIL_WAF_DYNAMIC_PATH_INFO;
        }
    }

    amps = 0;
    for (i = 0; query != NULL && i < query_len; i++) {
        amps += query[i] == '&';
    }
    if (amps >= 3) {
        return VIGIL_WAF_DYNAMIC_QUERY;
    }

    for (i = 0; i < sizeof(vigil_waf_dynamic_prefixes) / sizeof(char *); i++) {
        n = strlen(vigil_waf_dynamic_prefixes[i]);
        /* Only the start is compared: "/loginpage" matches, "/static/auth" does not, and "/api" is
           too short for "/api/". */
        if (path_len >= n && strncasecmp(path, vigil_waf_dynamic_prefixes[i], n) == 0) {
            return VIGIL_WAF_DYNAMIC_PREFIX;
        }
    }

    return VIGIL_WAF_LOOKS_STATIC;
}


const char *
vigil_waf_redirect_cookie(const char *splash_cookie)
{
    const char  *colon;

    if (splash_cookie == NULL) {
        return NULL;
    }

    colon = strchr(splash_cookie, ':');

    /* The result points into splash_cookie and lives as long as it does. A space after the colon
       is kept. */
    return colon != NULL ? colon + 1 : splash_cookie;
}

Waf__Header *
vigil_waf_header_new(ProtobufCAllocator *allocator, const void *key, size_t klen,
    const void *value, size_t vlen)
{
    Waf__Header  *h;

    h = allocator->alloc(allocator->allocator_data, sizeof(Waf__Header));
    if (h == NULL) {
        return NULL;
    }

    waf__header__init(h);
    h->key = vigil_waf_strndup(allocator, key, klen);
    h->value = vigil_waf_strndup(allocator, value, vlen);

    /* A NULL copy is an error only if its length was nonzero. Blocks already allocated are left to
       the allocator's owner. */
    if ((klen && h->key == NULL) || (vlen && h->value == NULL)) {
        return NULL;
    }

    return h;
}


const char *
vigil_waf_http_version(ProtobufCAllocator *allocator, int major, int minor)
{
    char  buf[32];
    int   n;

    /* Major and minor are folded into one number, so 1.1 becomes 1001 and 2.0 becomes 2000; the
       common versions then need no allocation. */
    switch (major * 1000 + minor) {
    case 1000:
        return "HTTP/1.0";
    case 1001:
        return "HTTP/1.1";
    case 2000:
        return "HTTP/2.0";
    case 3000:
        return "HTTP/3.0";
    }

    /* The longest result, with two 11-character integers, is 28 characters, so buf never truncates
       it and n is the true length. */
    n = snprintf(buf, sizeof(buf), "HTTP/%d.%d", major, minor);

    return vigil_waf_strndup(allocator, buf, (size_t) n);
}
