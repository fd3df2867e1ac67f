// Memory that held a secret: a yyjson allocator whose blocks are overwritten with zeros when released.
#include <stdlib.h>
#include <string.h>

#include "kpops.h"

namespace kpops {

namespace {

// Every block remembers its size in front of it, so that its release can wipe all of it.
constexpr size_t hdr = 16; // keeps the block aligned as malloc's

void *w_malloc(void *, size_t n)
{
    if (n > SIZE_MAX - hdr)
        return nullptr;
    char *b = (char *)malloc(n + hdr);
    if (!b)
        return nullptr;
    memcpy(b, &n, sizeof n);
    return b + hdr;
}

void w_free(void *, void *ptr)
{
    if (!ptr)
        return;
    char *b = (char *)ptr - hdr;
    size_t n;
    memcpy(&n, b, sizeof n);
    explicit_bzero(b, n + hdr);
    free(b);
}

// Always a new block: a realloc that moved the text would leave the old block unwiped.
void *w_realloc(void *, void *ptr, size_t old_size, size_t n)
{
    void *q = w_malloc(nullptr, n);
    if (q && ptr) {
        memcpy(q, ptr, old_size < n ? old_size : n);
        w_free(nullptr, ptr);
    }
    return q;
}

} // namespace

const yyjson_alc k_wiping = {w_malloc, w_realloc, w_free, nullptr};

void free_wiped(void *p) { w_free(nullptr, p); }

} // namespace kpops
