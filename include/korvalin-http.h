/* korvalin-http.h: the extension transport table (one generic request, streamed answer). Plain C. */
#ifndef KORVALIN_HTTP_H
#define KORVALIN_HTTP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One request. The caller zeroes it and sets struct_size to sizeof (104 bytes on LP64); the record, its
 * strings and header array live only for the duration of the request call. */
typedef struct korvalin_http_request {
    uint32_t struct_size;
    const char *method;         /* "GET", "HEAD" or any other token */
    const char *url;            /* absolute URL, without userinfo */
    const char *const *headers; /* header_count complete lines "Name: value", no CR LF */
    size_t header_count;
    const void *body; /* request body or NULL */
    size_t body_len;
    const char *username; /* NULL: send no credentials */
    const char *password; /* "" rather than NULL when username is set */
    long timeout_ms;      /* whole exchange; 0 or less: the transport's default */
    /* First ":status" with the decimal status, then each header of the final response, all before any
     * body piece. A nonzero return from either callback stops the exchange; request still returns 0. */
    int (*on_header)(void *user, const char *name, const char *value);
    int (*on_body)(void *user, const void *data, size_t n);
    void *user; /* first argument of both callbacks */
} korvalin_http_request;

/* Extension table; a provider stores sizeof its record (at least 32) in struct_size and abi 1.
 * request does not follow redirects: a 3xx comes back with its Location header. It returns 0 when an
 * exchange completed (*http_code set), nonzero on failure with an optional *out_err, which is released
 * through free_buf (free() when NULL). */
typedef struct korvalin_http {
    uint32_t struct_size;
    uint32_t abi;
    void *ctx;
    int (*request)(void *ctx, const korvalin_http_request *rq, long *http_code, char **out_err);
    void (*free_buf)(void *ctx, void *p);
} korvalin_http;

#ifdef __cplusplus
}
#endif
#endif
