// Buffers and URL utilities; the root URL and path rules.
#include <stdlib.h>
#include <string.h>

#include "kpaspnet_internal.h"

/***  Buffers  ***/

int kpaspnet_buf_add(kpaspnet_buf *b, const char *s, size_t n)
{
    size_t need = b->n + n + 1;
    if (b->cap < need) {
        size_t c = b->cap ? b->cap * 2 : 128;
        while (c < need)
            c *= 2;
        char *p = (char *)realloc(b->p, c);
        if (!p)
            return -1;
        b->p = p;
        b->cap = c;
    }
    if (n)
        memcpy(b->p + b->n, s, n);
    b->n += n;
    b->p[b->n] = '\0';
    return 0;
}

int kpaspnet_buf_adds(kpaspnet_buf *b, const char *s) { return kpaspnet_buf_add(b, s, strlen(s)); }

void kpaspnet_buf_free(kpaspnet_buf *b)
{
    free(b->p);
    b->p = nullptr;
    b->n = b->cap = 0;
}

char *kpaspnet_strdup(const char *s)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    char *d = (char *)malloc(n);
    if (d)
        memcpy(d, s, n);
    return d;
}
