// Replaces malloc/calloc/realloc/free in the test executable (and so for the library and its
// dependencies in the same process) with wrappers over glibc's own entry points.
#include "alloc_fail.h"

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>

#if defined(KPTEST_ALLOC_HOOK)

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {

// Open-addressed set of the blocks allocated in the window (pointer values; 1 marks a deleted slot).
constexpr size_t kSlots = size_t(1) << 18;
uintptr_t g_slots[kSlots];
long g_live;
bool g_overflow;
pthread_mutex_t g_set_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_tracking; // some thread is armed; frees from any thread are looked up

__thread bool t_armed;
__thread long t_count;
__thread long t_fail_at;
__thread bool t_hit;

size_t slot_of(uintptr_t p) { return (size_t)((p >> 4) * 0x9E3779B97F4A7C15ull >> 43) & (kSlots - 1); }

void track(void *p)
{
    if (!p)
        return;
    pthread_mutex_lock(&g_set_lock);
    if (g_live >= (long)(kSlots / 2)) { // too many to track: the run reports leaked -1
        g_overflow = true;
        pthread_mutex_unlock(&g_set_lock);
        return;
    }
    for (size_t i = slot_of((uintptr_t)p);; i = (i + 1) & (kSlots - 1)) {
        if (g_slots[i] == 0 || g_slots[i] == 1) {
            g_slots[i] = (uintptr_t)p;
            g_live++;
            break;
        }
    }
    pthread_mutex_unlock(&g_set_lock);
}

void untrack(void *p)
{
    if (!p || !__atomic_load_n(&g_tracking, __ATOMIC_ACQUIRE))
        return;
    pthread_mutex_lock(&g_set_lock);
    for (size_t i = slot_of((uintptr_t)p); g_slots[i] != 0; i = (i + 1) & (kSlots - 1)) {
        if (g_slots[i] == (uintptr_t)p) {
            g_slots[i] = 1;
            g_live--;
            break;
        }
    }
    pthread_mutex_unlock(&g_set_lock);
}

// True when this allocation must fail.
bool should_fail()
{
    if (!t_armed)
        return false;
    t_count++;
    if (t_fail_at > 0 && t_count == t_fail_at) {
        t_hit = true;
        return true;
    }
    return false;
}

// The secret watch of this thread, or NULL.
struct watch {
    char secret[8][256];
    size_t len[8];
    int n;
    kptest::SecretRun run;
};
__thread watch *t_watch;

void scan(void *p)
{
    watch *w = t_watch;
    size_t n = malloc_usable_size(p);
    w->run.freed++;
    for (int i = 0; i < w->n; i++) {
        if (memmem(p, n, w->secret[i], w->len[i])) {
            if (w->run.dirty++ == 0)
                snprintf(w->run.first, sizeof w->run.first, "\"%.100s\" in a block of %zu bytes", w->secret[i], n);
            return;
        }
    }
}

// Zeroes the bytes of a new block past the n asked for.
void *fresh(void *p, size_t n)
{
    if (p)
        memset((char *)p + n, 0, malloc_usable_size(p) - n);
    return p;
}

// realloc while a watch runs: always a new block, the old one scanned and released.
void *watched_realloc(void *old, size_t n)
{
    if (!old)
        return fresh(__libc_malloc(n), n);
    void *q = n ? fresh(__libc_malloc(n), n) : nullptr;
    if (!q && n)
        return nullptr;
    if (q) {
        size_t on = malloc_usable_size(old);
        memcpy(q, old, on < n ? on : n);
    }
    scan(old);
    __libc_free(old);
    return q;
}

} // namespace

extern "C" {

void *malloc(size_t n)
{
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_malloc(n);
    if (t_watch)
        fresh(p, n);
    if (t_armed)
        track(p);
    return p;
}

void *calloc(size_t a, size_t b)
{
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_calloc(a, b);
    if (t_watch)
        fresh(p, a * b);
    if (t_armed)
        track(p);
    return p;
}

void *realloc(void *old, size_t n)
{
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    if (t_watch)
        return watched_realloc(old, n);
    untrack(old);
    void *p = __libc_realloc(old, n);
    if (!p && old && n) {
        if (t_armed)
            track(old); // still owned by the caller
        return nullptr;
    }
    if (t_armed)
        track(p);
    return p;
}

void free(void *p)
{
    if (t_watch && p)
        scan(p);
    untrack(p);
    __libc_free(p);
}

} // extern "C"

namespace kptest {

bool alloc_hook_available() { return true; }

AllocRun alloc_run(long fail_at, const std::function<void()> &op)
{
    pthread_mutex_lock(&g_set_lock);
    memset(g_slots, 0, sizeof g_slots);
    g_live = 0;
    g_overflow = false;
    pthread_mutex_unlock(&g_set_lock);
    __atomic_store_n(&g_tracking, true, __ATOMIC_RELEASE);
    t_count = 0;
    t_fail_at = fail_at;
    t_hit = false;
    t_armed = true;
    op();
    t_armed = false;
    __atomic_store_n(&g_tracking, false, __ATOMIC_RELEASE);
    AllocRun r;
    r.hit = t_hit;
    r.allocs = t_count;
    pthread_mutex_lock(&g_set_lock);
    r.leaked = g_overflow ? -1 : g_live;
    pthread_mutex_unlock(&g_set_lock);
    return r;
}

SecretRun secret_watch(const std::vector<std::string> &secrets, const std::function<void()> &op)
{
    static __thread watch w;
    memset(&w, 0, sizeof w);
    for (const std::string &s : secrets) {
        if (w.n == 8 || s.empty() || s.size() >= sizeof w.secret[0])
            continue;
        memcpy(w.secret[w.n], s.data(), s.size());
        w.len[w.n++] = s.size();
    }
    t_watch = &w;
    op();
    t_watch = nullptr;
    return w.run;
}

} // namespace kptest

#else

namespace kptest {
bool alloc_hook_available() { return false; }
AllocRun alloc_run(long, const std::function<void()> &op)
{
    op();
    return AllocRun{};
}
SecretRun secret_watch(const std::vector<std::string> &, const std::function<void()> &op)
{
    op();
    return SecretRun{};
}
} // namespace kptest

#endif

namespace kptest {

long each_alloc_failure(const std::function<void()> &op, const std::function<void(long, const AllocRun &)> &check,
                        long max_runs)
{
    long k = 1;
    for (; k <= max_runs; k++) {
        AllocRun r = alloc_run(k, op);
        check(k, r);
        if (!r.hit)
            break;
    }
    return k - 1;
}

} // namespace kptest
