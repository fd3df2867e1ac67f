// The string pool: a parse's texts (entry names, date texts) in a few large blocks. A page of 100 000
// rows would otherwise make 200 000 allocations and as many releases, and a parse on a thread of its own
// grows that thread's malloc arena a page at a time, with a system call for each page.
#include "core/text.h"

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
// The next size of a pool that never grows (pool_reserve).
constexpr size_t k_fixed = SIZE_MAX;

} // namespace

bool pool_reserve(strpool *p, size_t n)
{
    if (n > SIZE_MAX - sizeof(block) - 1)
        return false;
    block *b = (block *)malloc(sizeof(block) + n + 1);
    if (!b)
        return false;
    b->older = (block *)p->head;
    p->head = b;
    p->at = (char *)(b + 1);
    p->left = n + 1;
    p->next = k_fixed;
    return true;
}

void pool_splice(strpool *into, strpool *from)
{
    block *newest = (block *)from->head;
    if (!newest)
        return;
    block *oldest = newest;
    while (oldest->older)
        oldest = oldest->older;
    // Behind the receiving pool's newest block, whose free room stays its room.
    block *head = (block *)into->head;
    if (head) {
        oldest->older = head->older;
        head->older = newest;
    } else {
        into->head = newest;
    }
    *from = strpool{};
}

char *pool_room(strpool *p, size_t n)
{
    if (n >= p->left) {
        if (p->next == k_fixed)
            return nullptr;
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
