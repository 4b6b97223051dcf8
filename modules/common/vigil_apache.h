/*
 * Apache httpd 2.4 code shared by the two Apache modules (the connector mod_vigilcl and the
 * access checker mod_portcullis): the server configuration with the daemon's socket path, the
 * request fields of a RequestPhase, the Unix socket to the daemon, merging the daemon's reply
 * headers and writing a body of the module's own.
 *
 * Each module compiles this file in with VIGIL_APACHE_MODULE set to its module name (vigilcl,
 * portcullis), so that the lines logged here carry that module and obey its LogLevel.
 * Messages take a prefix that the module puts in front of every line it logs: the connector's
 * "<UNIQUE_ID> ", the checker's "".
 */

#ifndef VIGIL_APACHE_H
#define VIGIL_APACHE_H

#include "httpd.h"
#include "apr_network_io.h"

#include "vigil_waf.h"

/* Server configuration of both modules: 256 bytes, the socket path at most 255 characters. */
#define VIGIL_APACHE_SOCKET_PATH_SIZE  256

typedef struct {
    char  socket_path[VIGIL_APACHE_SOCKET_PATH_SIZE];
} vigil_apache_server_conf_t;

/* A zeroed configuration from the pool. */
vigil_apache_server_conf_t *vigil_apache_server_conf_create(apr_pool_t *p);

/* A virtual host without a socket path of its own uses the main server's. */
void *vigil_apache_server_conf_merge(apr_pool_t *p, void *base, void *add);

/* Copies at most 255 characters of the argument. */
void vigil_apache_server_conf_set_path(vigil_apache_server_conf_t *conf, const char *path);

/*
 * Appends one Header entry, or every entry of an Apache table in its order, to a message's
 * list, which must have room for them. The entries point at the given texts, which must
 * outlive the message. Return 0, or -1 when an allocation failed.
 */
int vigil_apache_append_header(ProtobufCAllocator *allocator, const char *name,
    const char *value, Waf__Header **headers, size_t *count);
int vigil_apache_append_table(ProtobufCAllocator *allocator, const apr_table_t *table,
    Waf__Header **headers, size_t *count);

/*
 * The request's path as Apache serves it: the URI with its %-escapes decoded (an encoded
 * slash or NUL is left as it was sent; Apache refuses those requests itself). The post-read
 * hooks run before Apache decodes it, and a script name must not hide behind an escape.
 */
const char *vigil_apache_decoded_uri(request_rec *r, apr_pool_t *pool);

/*
 * Fills the request's own fields of a RequestPhase: names and addresses, version, method,
 * URIs (uri given by the caller), scheme, the user agent's address, every request header
 * (the list sized for them) and the host name. The module sets id, body, body_file,
 * filename, location and verdict_only. Returns 0, or -1 when an allocation failed.
 */
int vigil_apache_request_fill(request_rec *r, ProtobufCAllocator *allocator,
    Waf__RequestPhase *msg, const char *uri);

/*
 * A non-blocking Unix stream socket connected to the daemon's path in the pool, with the
 * given timeout for each later operation. On failure it logs the failing step (prefix first;
 * sampled, since a daemon that is down fails every request the same way), closes the socket
 * and returns NULL.
 */
apr_socket_t *vigil_apache_connect(request_rec *r, apr_pool_t *pool, const char *path,
    const char *prefix, apr_interval_time_t timeout);

/*
 * Sends (sending set) or receives length bytes, from *done on, before the deadline: each wait
 * gets only the time left, so a peer that moves its bytes one at a time cannot stretch it.
 * APR_SUCCESS, APR_TIMEUP, or the socket's error (APR_EOF when the peer closed).
 */
apr_status_t vigil_apache_transfer(apr_socket_t *sock, int sending, char *buffer,
    apr_size_t length, apr_size_t *done, apr_time_t deadline);

/* A timeout of the transfer above. */
int vigil_apache_is_timeout(apr_status_t rv);

/* Closes a socket; a failure logs "Unable to close socket." after the prefix. */
void vigil_apache_close(request_rec *r, apr_socket_t *sock, const char *prefix);

/*
 * Sets each reply header in the table, replacing every entry of the same name; a header
 * without a value or with CR or LF in it is skipped with "Dropping vigild header '%s' with
 * CR/LF in value." at the given level.
 */
void vigil_apache_merge_headers(request_rec *r, const Waf__Response *reply, apr_table_t *table,
    int level, const char *prefix);

/* Writes len bytes of body in pieces Apache accepts; returns how many were written. */
apr_size_t vigil_apache_write(request_rec *r, const char *data, apr_size_t len);

#endif /* VIGIL_APACHE_H */
