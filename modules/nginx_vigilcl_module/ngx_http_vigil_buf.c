/*
 * The send and receive buffers of the exchange with the daemon. "used" is the unread part
 * (write minus read position), "free" the room after it, "junk" the part already read.
 */

#include "ngx_http_vigil_module.h"


size_t
ngx_http_vigil_buf_get_size(ngx_buf_t *b)
{
    /* A buffer whose start is still NULL counts as size zero, so resizing one goes straight to
       allocation. */
    return (b->start && b->end > b->start) ? (size_t) (b->end - b->start) : 0;
}


size_t
ngx_http_vigil_buf_get_avail_space(ngx_buf_t *b)
{
    return (b->start && b->end > b->last) ? (size_t) (b->end - b->last) : 0;
}


size_t
ngx_http_vigil_buf_get_used_space(ngx_buf_t *b)
{
    return (b->start && b->last > b->pos) ? (size_t) (b->last - b->pos) : 0;
}


static size_t
ngx_http_vigil_buf_get_junk_size(ngx_buf_t *b)
{
    return (b->start && b->pos > b->start) ? (size_t) (b->pos - b->start) : 0;
}


void
ngx_http_vigil_buf_reset(ngx_buf_t *b)
{
    b->pos = b->start;
    b->last = b->start;
}


/* More than a test: once the read position has caught up with the write position, both are rewound
   to the start, which makes the whole buffer writable again. */
ngx_uint_t
ngx_http_vigil_buf_is_empty(ngx_buf_t *b)
{
    if (b->pos >= b->last) {
        ngx_http_vigil_buf_reset(b);
        return 1;
    }

    return 0;
}


/* The caller must not pass more than the used size. Reaching the end of the storage means
   everything was read, so the rewind loses nothing; if reading stops at last short of the end, the
   positions stay there. */
void
ngx_http_vigil_buf_advance(ngx_buf_t *b, size_t n)
{
    b->pos += n;

    if (b->pos >= b->end) {
        ngx_http_vigil_buf_reset(b);
    }
}


static size_t
ngx_http_vigil_buf_remove_junk(ngx_buf_t *b)
{
    size_t  used;

    used = ngx_http_vigil_buf_get_used_space(b);

    if (used == 0) {
        ngx_http_vigil_buf_reset(b);
        return 0;
    }

    if (b->pos != b->start) {
        /* The two ranges may overlap, hence a move rather than a copy: with pos at 10 and last at
           30, 20 bytes slide down and last becomes 20. */
        ngx_memmove(b->start, b->pos, used);
        b->pos = b->start;
        b->last = b->start + used;
    }

    return used;
}


/* Prepares the buffer for new content of n bytes: unread data is discarded even when the present
   storage is large enough to keep. */
ngx_int_t
ngx_http_vigil_buf_resize(ngx_pool_t *pool, ngx_log_t *log, ngx_buf_t *b,
    size_t n)
{
    u_char  *p;

    if (ngx_http_vigil_buf_get_size(b) >= n) {
        ngx_http_vigil_buf_reset(b);
        return NGX_OK;
    }

    /* Allocating before the old block is released leaves the buffer intact on failure. */
    p = ngx_palloc(pool, n);
    if (p == NULL) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "Failed to allocate memory for buffer: %uz", n);
        return NGX_ERROR;
    }

    if (b->start) {
        ngx_pfree(pool, b->start);
    }

    b->start = p;
    b->end = p + n;
    ngx_http_vigil_buf_reset(b);

    return NGX_OK;
}


/* Returns the free space, at least n on success, or 0 when the allocation fails. Unlike a resize,
   it keeps the unread bytes. */
static size_t
ngx_http_vigil_buf_alloc_space(ngx_pool_t *pool, ngx_log_t *log, ngx_buf_t *b,
    size_t n)
{
    size_t   used, size;
    u_char  *p;

    if (ngx_http_vigil_buf_get_avail_space(b) >= n) {
        return ngx_http_vigil_buf_get_avail_space(b);
    }

    used = ngx_http_vigil_buf_get_used_space(b);
    /* With 30 unread bytes and n of 100, the new block has 130 bytes, leaving exactly 100 free
       after the copy. */
    size = n + used;

    p = ngx_palloc(pool, size);
    if (p == NULL) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "Failed to allocate memory for buffer: %uz", size);
        return 0;
    }

    if (used) {
        ngx_memcpy(p, b->pos, used);
    }

    if (b->start) {
        ngx_pfree(pool, b->start);
    }

    b->start = p;
    b->pos = p;
    b->last = p + used;
    b->end = p + size;

    return ngx_http_vigil_buf_get_avail_space(b);
}


/* Makes room for another read, first by moving unread bytes down and only then by growing. Either
   step moves the data, so pointers taken into the buffer earlier no longer hold. */
ngx_int_t
ngx_http_vigil_buf_reclaim_space(ngx_pool_t *pool, ngx_log_t *log, ngx_buf_t *b)
{
    size_t  junk, used, size, want;

    junk = ngx_http_vigil_buf_get_junk_size(b);
    if (junk) {
        used = ngx_http_vigil_buf_remove_junk(b);
        ngx_http_vigil_debug(log, "Removed junk data from VIGILD buffer, "
                             "junk: %uz, used: %uz", junk, used);
    }

    if (ngx_http_vigil_buf_get_avail_space(b) > 0) {
        return NGX_OK;
    }

    size = ngx_http_vigil_buf_get_size(b);
    used = ngx_http_vigil_buf_get_used_space(b);

    if (size >= NGX_HTTP_VIGIL_RX_MAX) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "Maximum buffer size reached: size: %uz/%uz, used: %uz, "
                      "avail: %uz", size, (size_t) NGX_HTTP_VIGIL_RX_MAX, used,
                      (size_t) 0);
        return NGX_ERROR;
    }

    /* No room is left here, so used equals size: a full 4096-byte buffer asks for 12288 free
       bytes, unless the limit is lower. */
    want = ngx_min(used + 2 * size, (size_t) NGX_HTTP_VIGIL_RX_MAX);

    if (ngx_http_vigil_buf_alloc_space(pool, log, b, want) == 0) {
        return NGX_ERROR;
    }

    return NGX_OK;
}


static ngx_buf_t *
ngx_http_vigil_get_or_create_buf(ngx_http_vigil_ctx_t *ctx, ngx_buf_t **slot,
    size_t size, const char *what)
{
    ngx_buf_t  *b;

    /* An existing buffer is returned as it is, with its unread data; size matters only on the
       first call. */
    if (*slot) {
        return *slot;
    }

    b = ngx_create_temp_buf(ctx->pool, size);
    if (b == NULL) {
        ngx_log_error(NGX_LOG_ERR, ctx->log, ngx_errno,
                      "Failed to allocate %s buffer: %s", what,
                      strerror(ngx_errno));
        return NULL;
    }

    *slot = b;

    return b;
}


ngx_buf_t *
ngx_http_vigil_get_or_create_rx_buf(ngx_http_vigil_ctx_t *ctx, size_t size)
{
    return ngx_http_vigil_get_or_create_buf(ctx, &ctx->rx, size, "rx");
}


ngx_buf_t *
ngx_http_vigil_get_or_create_tx_buf(ngx_http_vigil_ctx_t *ctx, size_t size)
{
    return ngx_http_vigil_get_or_create_buf(ctx, &ctx->tx, size, "tx");
}
