// The string pool: a parse's texts (entry names, date texts) in a few large blocks. A page of 100 000
// rows would otherwise make 200 000 allocations and as many releases, and a parse on a thread of its own
// grows that thread's malloc arena a page at a time, with a system call for each page.
#include "lp_internal.h"

#include <stdlib.h>
#include <string.h>

namespace kpdlp {

namespace {

struct block {
    block *older;
};

// Blocks double from the first size up to the largest; a text longer than that gets a block of its own.
constexpr size_t k_first = 4096 - sizeof(block);
constexpr size_t k_largest = (size_t)4 << 20;

} // namespace

char *pool_room(strpool *p, size_t n)
{
    if (n >= p->left) {
        size_t size = p->next ? p->next : k_first;
        if (size <= n)
            size = n + 1;
        if (size > SIZE_MAX - sizeof(block))
            return nullptr;
        block *b = (block *)malloc(sizeof(block) + size);
        if (!b)
            return nullptr;
        b->older = (block *)p->head;
        p->head = b;
        p->at = (char *)(b + 1);
        p->left = size;
        size_t grown = (p->next ? p->next : k_first) * 2;
        p->next = grown < k_largest ? grown : k_largest;
    }
    char *s = p->at;
    s[n] = '\0';
    p->at += n + 1;
    p->left -= n + 1;
    return s;
}

void pool_keep(strpool *p, char *s, size_t room, size_t n)
{
    s[n] = '\0';
    if (n < room && s + room + 1 == p->at) {
        p->at = s + n + 1;
        p->left += room - n;
    }
}

char *pool_dup(strpool *p, const char *s, size_t n)
{
    char *o = pool_room(p, n);
    if (o && n)
        memcpy(o, s, n);
    return o;
}

char *pool_take(strpool *p, char *heap)
{
    if (!heap)
        return nullptr;
    char *o = pool_dup(p, heap, strlen(heap));
    free(heap);
    return o;
}

void pool_free(strpool *p)
{
    for (block *b = (block *)p->head; b;) {
        block *older = b->older;
        free(b);
        b = older;
    }
    *p = strpool{};
}

} // namespace kpdlp
