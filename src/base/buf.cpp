// The growable buffer and small string helpers.
#include <stdlib.h>
#include <string.h>

#include "kpbase.h"

#ifndef KPASPNET_BUF_FIRST
#define KPASPNET_BUF_FIRST 128 // first allocation; a test build may lower it so every growth path runs
#endif

int kpaspnet_buf_reserve(kpaspnet_buf *b, size_t n)
{
    // Keeps the sum below from wrapping round to a small size.
    if (n > SIZE_MAX - 1 - b->n) // no buffer can hold it
        return -1;
    size_t need = b->n + n + 1;
    if (b->cap < need) {
        // Doubling keeps repeated small adds cheap: a first add of 300 bytes needs 301 and goes
        // 128, 256, 512.
        size_t c = b->cap ? b->cap * 2 : KPASPNET_BUF_FIRST;
        while (c < need) {
            if (c > SIZE_MAX / 2)
                return -1;
            c *= 2;
        }
        // A failed realloc leaves the old block alive, so b->p is replaced only on success.
        char *p = (char *)realloc(b->p, c);
        if (!p)
            return -1;
        b->p = p;
        b->cap = c;
    }
    return 0;
}

int kpaspnet_buf_add(kpaspnet_buf *b, const char *s, size_t n)
{
    // Testing n first keeps max - n from wrapping. With max 10 and 7 bytes held, 3 more fit and 4
    // are refused whole.
    if (b->max && (n > b->max || b->n > b->max - n))
        return -1;
    if (kpaspnet_buf_reserve(b, n) != 0)
        return -1;
    if (n)
        memcpy(b->p + b->n, s, n);
    b->n += n;
    b->p[b->n] = '\0';
    return 0;
}

int kpaspnet_buf_adds(kpaspnet_buf *b, const char *s) { return kpaspnet_buf_add(b, s, strlen(s)); }

int kpaspnet_buf_add_cut(kpaspnet_buf *b, const char *s, size_t n, int *over)
{
    size_t room = !b->max ? n : b->n < b->max ? b->max - b->n : 0;
    // With max 10 and 7 held, adding 5 keeps 3 and sets over. The flag is never cleared here, so
    // it can gather over several adds.
    size_t k = n < room ? n : room;
    if (k < n && over)
        *over = 1;
    return kpaspnet_buf_add(b, s, k);
}

void kpaspnet_buf_free(kpaspnet_buf *b)
{
    if (!b)
        return;
    free(b->p);
    b->p = nullptr;
    // max is kept, so a reused buffer has the same limit.
    b->n = b->cap = 0;
}

void kpaspnet_buf_wipe(kpaspnet_buf *b)
{
    // Clears the whole allocation, not just the n bytes in use.
    if (b && b->p)
        explicit_bzero(b->p, b->cap);
    kpaspnet_buf_free(b);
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

void kpaspnet_wipe_free(char *s)
{
    if (s)
        explicit_bzero(s, strlen(s));
    free(s);
}
