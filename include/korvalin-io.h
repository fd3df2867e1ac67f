/* korvalin-io.h: the v1 transport table a host hands to a listing source. Plain C. */
#ifndef KORVALIN_IO_H
#define KORVALIN_IO_H

#include <stddef.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A GET and a POST that hand back whole bodies. Every buffer they hand out (body or error text) is
 * released through free_buf, or free() when free_buf is NULL. The transport follows redirects itself. */
typedef struct korvalin_io {
    void *ctx; /* opaque; first argument of every function below */
    /* 0 with *out_body (NUL-terminated) and *http_code set, any HTTP status included; nonzero on failure
     * with an optional *out_err message. */
    int (*http_get)(void *ctx, const char *url, char **out_body, long *http_code, char **out_err);
    int (*http_post)(void *ctx, const char *url, const char *body, const char *content_type, char **out_body,
                     long *http_code, char **out_err);
    void (*free_buf)(void *ctx, void *p);
} korvalin_io;

/* Percent-encodes one path segment or userinfo part: every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX
 * (upper-case hex). Returns a malloc'd string the caller frees, or NULL for NULL input or no memory. */
static inline char *korvalin_percent_encode(const char *s)
{
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char *p;
    size_t n = 0;
    char *out, *w;
    if (!s)
        return NULL;
    for (p = (const unsigned char *)s; *p; p++) {
        int keep = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' ||
                   *p == '.' || *p == '_' || *p == '~';
        n += keep ? 1 : 3;
    }
    out = (char *)malloc(n + 1);
    if (!out)
        return NULL;
    w = out;
    for (p = (const unsigned char *)s; *p; p++) {
        int keep = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' ||
                   *p == '.' || *p == '_' || *p == '~';
        if (keep) {
            *w++ = (char)*p;
        } else {
            *w++ = '%';
            *w++ = hex[*p >> 4];
            *w++ = hex[*p & 15];
        }
    }
    *w = '\0';
    return out;
}

#ifdef __cplusplus
}
#endif
#endif
